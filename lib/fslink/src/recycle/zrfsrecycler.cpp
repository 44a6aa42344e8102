/*
 * Hands a file to the platform's trash and supplies the two pure text helpers that the trash code
 * calls back for: the name an item gets there, and the body of its info file. A name is tried as
 * it is, then with a numbered suffix on later attempts, and cut only as far as the byte limit
 * demands. The helpers touch no disk, so the caller must find out whether a name is free and ask
 * again with the next attempt.
 */
#include "recycle/zrfsrecycler.h"

#include <string>

#include "fs/zrfileop.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "util/zrpathutil.h"
#include "util/zrsystemtext.h"
#include "zrfstrashcan.h"

namespace {

ZrLogger* recyclerLog() {
  static ZrLogger* const s_log = zrGetLogger(L"fs.recycler");
  return s_log;
}

// The info file's group and keys, and the form of its date.
constexpr char kTrashInfoGroup[] = "[Trash Info]";
constexpr char kTrashInfoPathKey[] = "Path=";
constexpr char kTrashInfoDateKey[] = "DeletionDate=";
constexpr wchar_t kTrashInfoDateFormat[] = L"%Y-%m-%dT%H:%M:%S";
constexpr int64_t kMillisPerSecond = 1000;
// Bytes of a path that stay as they are in the info file's Path: the
// unreserved characters of URLs and the separator.
constexpr char kTrashPathUnescaped[] = "-_.~!*'()/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The dot that starts the name's extension: the last one, when it is
// neither the first nor the last character; npos when there is none.
size_t recyclerExtensionDot(const std::wstring& name) {
  // "a.tar.gz" gives 5, so only ".gz" counts as the extension; ".profile" and "name." give npos.
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0 || dot + 1 == name.size()) return std::wstring::npos;
  return dot;
}

// The name with suffix before the extension ext, when the name still ends
// with it; else the name and the suffix.
std::wstring recyclerNameWithSuffix(const std::wstring& name, const std::wstring& ext, const std::wstring& suffix) {
  if (suffix.empty()) return name;
  // "report.txt" with ".txt" and ".2" becomes "report.2.txt". A cut may have eaten into the
  // extension; the suffix then goes at the very end.
  if (!ext.empty() && name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
    return name.substr(0, name.size() - ext.size()) + suffix + ext;
  }
  return name + suffix;
}

bool recyclerNameFits(const std::wstring& name) {
  // The limit counts bytes of the system's encoding, not wide characters, so the name is converted
  // before it is measured.
  return zr::toSystemPath(name).size() <= ZrFsRecycler::kMaxTrashNameBytes;
}

bool isTrashPathUnescaped(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  for (const char* p = kTrashPathUnescaped; *p != '\0'; ++p) {
    if (c == static_cast<unsigned char>(*p)) return true;
  }
  return false;
}

}  // namespace

bool ZrFsRecycler::moveToRecycleBin(const std::wstring& path, bool removeParentAfter) {
  ZR_LOG(recyclerLog(), ZR_LOG_INFO, L"file deletion action ZrFsRecycler::moveToRecycleBin SHFileOperation: " << path);
  const zrfstrashcan::TrashOutcome outcome = zrfstrashcan::moveToTrash(path);
  if (outcome.code != 0) {
    ZR_LOG_LOC(recyclerLog(), ZR_LOG_ERROR,
               L"Failed moving \"" << path << L"\" to recycle bin with error " << outcome.code << L": "
                                   << zr::systemErrorText(outcome.code));
    return false;
  }
  ZR_LOG(recyclerLog(), ZR_LOG_INFO, L"Moved file at \"" << path << L"\" to the Windows recycle bin");
  std::wstring parent;
  if (removeParentAfter && zr::getParentDirectory(path, parent)) {
    // The item is already in the trash here, so a parent that cannot be removed is logged but does
    // not turn the result into false.
    const int code = ZrFileOp::rmdir(parent, false);
    if (code != 0) {
      ZR_LOG_LOC(recyclerLog(), ZR_LOG_ERROR, L"Failed cleaning temp folder \"" << parent << L"\" with error " << code);
    }
  }
  return true;
}

bool ZrFsRecycler::shortenFileName(std::wstring& name, size_t maxLength) {
  if (maxLength == 0) return false;
  const size_t dot = recyclerExtensionDot(name);
  // The extension survives if it fits whole: "abcdef.txt" cut to 8 loses two characters before the
  // dot and gives "abcd.txt". Cut to 3, the four characters of ".txt" no longer fit, and the plain
  // cut gives "abc".
  if (dot != std::wstring::npos && name.size() - dot <= maxLength) {
    if (name.size() > maxLength) {
      const size_t cut = name.size() - maxLength;
      name.erase(dot - cut, cut);
    }
  } else if (name.size() > maxLength) {
    name.resize(maxLength);
  }
  // False also covers a name that was already shorter than maxLength, which is left unchanged.
  return name.size() == maxLength;
}

std::wstring ZrFsRecycler::trashName(const std::wstring& name, int attempt) {
  // Attempt 0 has no suffix and attempt 1 gives ".2", so the numbering starts at the second copy.
  const std::wstring suffix = attempt == 0 ? std::wstring() : L"." + std::to_wstring(attempt + 1);
  const size_t dot = recyclerExtensionDot(name);
  const std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  std::wstring candidate = recyclerNameWithSuffix(name, ext, suffix);
  if (recyclerNameFits(candidate)) return candidate;
  // Bytes per character vary, so the cut is found by trial, one character shorter each time and
  // always from the full name. The suffix is added before measuring, since it counts towards the
  // limit too. An empty result means that no length fits.
  for (size_t length = name.size() - 1; length > 0; --length) {
    std::wstring shortened = name;
    if (!shortenFileName(shortened, length)) continue;
    candidate = recyclerNameWithSuffix(shortened, ext, suffix);
    if (recyclerNameFits(candidate)) return candidate;
  }
  return std::wstring();
}

std::string ZrFsRecycler::trashInfoText(const std::string& pathValue, int64_t deletionMillis) {
  std::string text = std::string(kTrashInfoGroup) + "\n" + kTrashInfoPathKey;
  for (const char byte : pathValue) {
    // Without the unsigned form, a byte above 0x7F could be negative and index outside the digit
    // table. The byte 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(byte);
    if (isTrashPathUnescaped(c)) {
      text += byte;
    } else {
      text += '%';
      text += kHexDigits[c >> 4];
      text += kHexDigits[c & 0xF];
    }
  }
  text += std::string("\n") + kTrashInfoDateKey +
          zr::toStandardUtf8(zr::formatTime(deletionMillis / kMillisPerSecond, false, kTrashInfoDateFormat)) + "\n";
  return text;
}
