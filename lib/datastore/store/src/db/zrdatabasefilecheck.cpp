/*
 * Offers helpers and neutral defaults for checking a database's files: joining paths, probing size
 * and existence, reading leading bytes, testing page sizes and wording results. File access
 * failures come back as plain values such as -1, false or a short string.
 */
#include "db/zrdatabasefilecheck.h"

#include <fstream>
#include <sstream>

#include "fs/zrfilestat.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"

ZrDatabaseFileCheck::ZrDatabaseFileCheck(std::wstring directory, std::wstring fileName)
    : m_log(zrGetLogger(kLoggerName)), m_directory(std::move(directory)), m_fileName(std::move(fileName)) {}

ZrDatabaseFileCheck::~ZrDatabaseFileCheck() = default;

// The default holds nothing, so it cannot fail and releaseFiles has nothing to undo.
bool ZrDatabaseFileCheck::holdFiles(int& error) {
  error = 0;
  return true;
}

void ZrDatabaseFileCheck::releaseFiles() {}

std::wstring ZrDatabaseFileCheck::movedName(const std::wstring& file, const std::wstring& suffix) const {
  return file + suffix;
}

// Both "a" and "a/" joined with "b" give "a/b".
std::wstring ZrDatabaseFileCheck::joinPath(const std::wstring& directory, const std::wstring& name) {
  if (directory.empty()) return name;
  return directory.back() == L'/' ? directory + name : directory + L"/" + name;
}

// -1 marks a failed stat, which keeps a missing file apart from an empty one of size 0.
int64_t ZrDatabaseFileCheck::sizeOf(const std::wstring& path) {
  ZrFileStat stat;
  if (ZrFileStat::stat(stat, path) != 0) return -1;
  return stat.getFileSize();
}

bool ZrDatabaseFileCheck::exists(const std::wstring& path) {
  ZrFileStat stat;
  return ZrFileStat::stat(stat, path) == 0;
}

std::string ZrDatabaseFileCheck::readHead(const std::wstring& path, size_t count) {
  std::ifstream in(zr::toSystemPath(path), std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // Cut to what was really read: asking for 16 bytes of a 10-byte file gives 10, and a file that
  // does not open gives none.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

bool ZrDatabaseFileCheck::validPageSize(uint32_t size) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, but 4100 & 4099 is 4096.
  // Zero would pass that test too, so the lower bound has to exclude it.
  return size >= kMinPageSize && size <= kMaxPageSize && (size & (size - 1)) == 0;
}

std::wstring ZrDatabaseFileCheck::truncatedText(int64_t size, const std::wstring& what) {
  std::wostringstream text;
  text << L"truncated: " << size << L" bytes, " << what;
  return text.str();
}

// The empty text reports no finding; the log alone tells that the check was skipped.
std::wstring ZrDatabaseFileCheck::unreadable(const std::wstring& path) const {
  ZR_LOG(m_log, ZR_LOG_WARNING, L"database file \"" << path << L"\" cannot be read; not checked");
  return L"";
}
