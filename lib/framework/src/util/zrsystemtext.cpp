#include "util/zrsystemtext.h"

#include <cerrno>
#include <ctime>
#include <cwchar>
#include <sstream>

#include "platform/zrerrors.h"
#include "text/zrunicode.h"
#include "util/zrtimeutil.h"

namespace zr {

namespace {

struct CodeText {
  int code;
  const wchar_t* text;
};

// Texts of the Windows codes the result space names (US English system
// messages).
constexpr CodeText kWindowsTexts[] = {
    {0, L"The operation completed successfully."},
    {kErrorFileNotFound, L"The system cannot find the file specified."},
    {kErrorPathNotFound, L"The system cannot find the path specified."},
    {kErrorAccessDenied, L"Access is denied."},
    {kErrorInvalidHandle, L"The handle is invalid."},
    {kErrorNotEnoughMemory, L"Not enough memory resources are available to process this command."},
    {kErrorNoMoreFiles, L"There are no more files."},
    {kErrorWriteProtect, L"The media is write protected."},
    {kErrorSharingViolation, L"The process cannot access the file because it is being used by another process."},
    {kErrorNotSupported, L"The request is not supported."},
    {kErrorDevNotExist, L"The specified network resource or device is no longer available."},
    {kErrorFileExists, L"The file exists."},
    {kErrorInvalidParameter, L"The parameter is incorrect."},
    {kErrorDiskFull, L"There is not enough space on the disk."},
    {kErrorInvalidName, L"The filename, directory name, or volume label syntax is incorrect."},
    {kErrorDirNotEmpty, L"The directory is not empty."},
    {kErrorAlreadyExists, L"Cannot create a file when that file already exists."},
    {kErrorFilenameExcedRange, L"The filename or extension is too long."},
    {kErrorDirectory, L"The directory name is invalid."},
};

struct ShellText {
  int code;
  const wchar_t* text;
};

constexpr ShellText kShellTexts[] = {
    {0x0, L"Success."},
    {0x71, L"DE_SAMEFILE: The source and destination files are the same file."},
    {0x72,
     L"DE_MANYSRC1DEST: Multiple file paths were specified in the source buffer, but only one destination "
     L"file path."},
    {0x73,
     L"DE_DIFFDIR: Rename operation was specified but the destination path is a different directory. Use the "
     L"move operation instead."},
    {0x74, L"DE_ROOTDIR: The source is a root directory, which cannot be moved or renamed."},
    {0x75,
     L"DE_OPCANCELLED: The operation was canceled by the user, or silently canceled if the appropriate flags "
     L"were supplied."},
    {0x76, L"DE_DESTSUBTREE: The destination is a subtree of the source."},
    {0x78, L"DE_ACCESSDENIEDSRC: Security settings denied access to the source."},
    {0x79, L"DE_PATHTOODEEP: The source or destination path exceeded or would exceed MAX_PATH."},
    {0x7A,
     L"DE_MANYDEST: The operation involved multiple destination paths, which can fail in the case of a move "
     L"operation."},
    {0x7C, L"DE_INVALIDFILES: The path in the source or destination or both was invalid."},
    {0x7D, L"DE_DESTSAMETREE: The source and destination have the same parent folder."},
    {0x7E, L"DE_FLDDESTISFILE: The destination path is an existing file."},
    {0x80, L"DE_FILEDESTISFLD: The destination path is an existing folder."},
    {0x81, L"DE_FILENAMETOOLONG: The name of the file exceeds MAX_PATH."},
    {0x82, L"DE_DEST_IS_CDROM: The destination is a read-only CD-ROM, possibly unformatted."},
    {0x83, L"DE_DEST_IS_DVD: The destination is a read-only DVD, possibly unformatted."},
    {0x84, L"DE_DEST_IS_CDRECORD: The destination is a writable CD-ROM, possibly unformatted."},
    {0x85,
     L"DE_FILE_TOO_LARGE: The file involved in the operation is too large for the destination media or file "
     L"system."},
    {0x86, L"DE_SRC_IS_CDROM: The source is a read-only CD-ROM, possibly unformatted."},
    {0x87, L"DE_SRC_IS_DVD: The source is a read-only DVD, possibly unformatted."},
    {0x88, L"DE_SRC_IS_CDRECORD: The source is a writable CD-ROM, possibly unformatted."},
    {0xB7, L"DE_ERROR_MAX: MAX_PATH was exceeded during the operation."},
    {0x402, L"An unknown error occurred. This is typically due to an invalid path in the source or destination."},
    {0x10000, L"ERRORONDEST: An unspecified error occurred on the destination."},
    {0x10074, L"DE_ROOTDIR | ERRORONDEST: Destination is a root directory and cannot be renamed."},
};

struct BitName {
  uint32_t bit;
  const wchar_t* name;
};

constexpr BitName kAttributeBits[] = {
    {0x1, L"READONLY"},
    {0x2, L"HIDDEN"},
    {0x4, L"SYSTEM"},
    {0x10, L"DIRECTORY"},
    {0x20, L"ARCHIVE"},
    {0x40, L"DEVICE"},
    {0x80, L"NORMAL"},
    {0x100, L"TEMPORARY"},
    {0x200, L"SPARSE_FILE"},
    {0x400, L"REPARSE_POINT"},
    {0x800, L"COMPRESSED"},
    {0x1000, L"OFFLINE"},
    {0x2000, L"NOT_CONTENT_INDEXED"},
    {0x4000, L"ENCRYPTED"},
};

constexpr BitName kVolumeBits[] = {
    {1u << 0, L"CASE_SENSITIVE_SEARCH"},  {1u << 1, L"CASE_PRESERVED_NAMES"},    {1u << 2, L"UNICODE_ON_DISK"},
    {1u << 3, L"PERSISTENT_ACLS"},        {1u << 4, L"FILE_COMPRESSION"},        {1u << 5, L"VOLUME_QUOTAS"},
    {1u << 6, L"SUPPORTS_SPARSE_FILES"},  {1u << 7, L"SUPPORTS_REPARSE_POINTS"}, {1u << 8, L"SUPPORTS_REMOTE_STORAGE"},
    {1u << 15, L"VOLUME_IS_COMPRESSED"},  {1u << 16, L"SUPPORTS_OBJECT_IDS"},    {1u << 17, L"SUPPORTS_ENCRYPTION"},
    {1u << 18, L"NAMED_STREAMS"},         {1u << 19, L"READ_ONLY_VOLUME"},       {1u << 20, L"SEQUENTIAL_WRITE_ONCE"},
    {1u << 21, L"SUPPORTS_TRANSACTIONS"},
};

template <size_t N>
std::wstring bitNames(uint32_t value, const BitName (&table)[N]) {
  std::wstring out;
  for (const BitName& b : table) {
    if (value & b.bit) {
      out += b.name;
      out += L" | ";
    }
  }
  if (!out.empty()) out.resize(out.size() - 3);
  return out;
}

std::wstring formatSeconds(int64_t seconds, const wchar_t* format) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::wstring();
  char buf[64];
  const std::string narrowFormat = toStandardUtf8(format ? format : L"");
  const size_t n = strftime(buf, sizeof buf, narrowFormat.c_str(), &local);
  return fromStandardUtf8(std::string_view(buf, n));
}

}  // namespace

std::wstring formatTime(int64_t t, bool millis, const wchar_t* strftimeFormat) {
  if (t == 0) return std::wstring();
  if (!millis) return formatSeconds(t, strftimeFormat);
  std::wstring out = formatSeconds(t / 1000, strftimeFormat);
  const int64_t ms = t % 1000;
  wchar_t tail[8];
  std::swprintf(tail, sizeof tail / sizeof tail[0], L":%03d", static_cast<int>(ms < 0 ? -ms : ms));
  out += tail;
  return out;
}

std::wstring formatNow(const wchar_t* strftimeFormat) {
  return formatTime(currentTimeSeconds(), false, strftimeFormat);
}

std::wstring systemErrorText(int code) {
  for (const CodeText& c : kWindowsTexts) {
    if (c.code == code) return c.text;
  }
  if (code < 0) return std::wstring();
  std::wstring text = errnoText(code);
  // strerror's text for a number it does not know.
  if (text.rfind(L"Unknown error", 0) == 0) return std::wstring();
  return text;
}

std::wstring lastErrorText() { return systemErrorText(systemErrorFromErrno(errno)); }

std::wstring shellErrorText(int code) {
  for (const ShellText& s : kShellTexts) {
    if (s.code == code) {
      std::wostringstream os;
      os << L"Shell error " << std::hex << code << std::dec << L" maybe (" << s.text << L")";
      return os.str();
    }
  }
  return systemErrorText(code);
}

std::wstring fileAttributeNames(uint32_t attributes) { return bitNames(attributes & 0xFFFFu, kAttributeBits); }

std::wstring volumeFlagNames(uint32_t flags) { return bitNames(flags, kVolumeBits); }

}  // namespace zr
