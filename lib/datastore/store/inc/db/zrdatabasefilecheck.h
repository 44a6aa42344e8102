#pragma once
// ZrDatabaseFileCheck: a back end's look at its own files while its database
// is closed. ZrDatabaseHealthCheck (the local volume's check before open)
// asks the database for one (ZrDatabase::makeFileCheck) and decides from
// what it finds; the check knows the file formats, the health check knows
// what to do about damage. Each back end that keeps files derives from it.
//
// Thread safety: one object is used by one thread; the caller makes sure the
// database is not open.

#include <cstdint>
#include <string>
#include <vector>

class ZrLogger;

class ZrDatabaseFileCheck {
 public:
  // Put between a file's name and the time stamp of its move aside; files
  // that carry it are left alone by every later check.
  static constexpr wchar_t kDamagedInfix[] = L".damaged-";
  // The logger of the checks' lines.
  static constexpr wchar_t kLoggerName[] = L"datastore.local_volume.health";

  // The check of the database whose main file is fileName in directory.
  ZrDatabaseFileCheck(std::wstring directory, std::wstring fileName);
  virtual ~ZrDatabaseFileCheck();
  ZrDatabaseFileCheck(const ZrDatabaseFileCheck&) = delete;
  ZrDatabaseFileCheck& operator=(const ZrDatabaseFileCheck&) = delete;

  const std::wstring& directory() const { return m_directory; }
  const std::wstring& fileName() const { return m_fileName; }
  // The main file's full path.
  std::wstring databasePath() const { return joinPath(m_directory, m_fileName); }

  // Keeps every other user of the files out until releaseFiles or the
  // check's end; false, with the system code in error, when they are in use
  // (here or in another process). Files that need no such lock: true.
  virtual bool holdFiles(int& error);
  virtual void releaseFiles();
  // What is wrong with the files, "" when nothing is or when they cannot be
  // judged (then a warning line says why). Called with the files held and
  // the main file present.
  virtual std::wstring inspect() = 0;
  // Every file that moves with the database, the main file last: a move cut
  // short leaves it in place to be found again.
  virtual std::vector<std::wstring> filesToMove() const = 0;
  // The name file moves to when the set is moved aside with suffix.
  virtual std::wstring movedName(const std::wstring& file, const std::wstring& suffix) const;

  static std::wstring joinPath(const std::wstring& directory, const std::wstring& name);
  // The file's size, or -1 when it is missing or cannot be looked at.
  static int64_t sizeOf(const std::wstring& path);
  static bool exists(const std::wstring& path);

 protected:
  // Page sizes both formats allow: powers of two in this range.
  static constexpr uint32_t kMinPageSize = 512;
  static constexpr uint32_t kMaxPageSize = 65536;

  // Up to count bytes from the start of the file.
  static std::string readHead(const std::wstring& path, size_t count);
  static bool validPageSize(uint32_t size);
  // "truncated: <size> bytes, <what>".
  static std::wstring truncatedText(int64_t size, const std::wstring& what);
  // Logs that the file cannot be read and returns "" (it may be whole).
  std::wstring unreadable(const std::wstring& path) const;

  ZrLogger* const m_log;

 private:
  const std::wstring m_directory;
  const std::wstring m_fileName;
};
