#pragma once
// ZrFileBackupper: turns one file into a dated gzip backup of a log.
//
// run() compresses the source into a time-stamped temporary file next to it,
// then moves that onto "<dir>/<log name>.<yy-mm-dd>.gz". An earlier backup of
// the same day is shifted to ".1.gz", ".1.gz" to ".2.gz" and so on, so within
// a day the oldest backup has the highest index. Afterwards the oldest backups
// of the log beyond the configured number are deleted, and so is the source,
// but only once the backup and its folder entry are synced to the disk.
// Any failure leaves the source in place and removes the temporary file.
// Reports go through the logger "framework.file_backupper" or to the console.
//
// One object per backup, used by one thread. The static helpers are
// thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ZrFileBackupper {
 public:
  // sourceFile: the file to back up (deleted on success).
  // logFile: the log's path; its directory and name give the backups' names.
  // numBackups: how many backups of the log to keep (at least 1).
  ZrFileBackupper(std::wstring sourceFile, std::wstring logFile, int numBackups);

  // Reports through the logger instead of the console (the default for log
  // backups is the console, so backups never write into the log they save).
  void setReportThroughLogger(bool throughLogger) { m_reportThroughLogger = throughLogger; }
  // The time whose local date names the backup; the current time by default.
  void setBackupTime(int64_t secondsSince1970) { m_backupTime = secondsSince1970; }

  // True when the backup was made and the source deleted.
  bool run();

  const std::wstring& outputDirectory() const { return m_outputDirectory; }
  const std::wstring& outputFileName() const { return m_outputFileName; }

  // base + stamp, or base + stamp + 1, 2 ... when taken; the chosen name is
  // created as an empty file so that no one else takes it. The stamp is the
  // local time as ".%y%m%d%H%M%S" unless given.
  static std::wstring makeUniqueStampedName(const std::wstring& base);
  static std::wstring makeUniqueStampedName(const std::wstring& base, const std::wstring& stamp);

  // "a/b.log.24-05-06.gz" with index 2 is "a/b.log.24-05-06.2.gz": "." and the
  // index go before the last extension of the name part (at its end when it
  // has none). Index 0 is the name itself.
  static std::wstring numberedName(const std::wstring& path, int index);

  // Deletes directory/name when it exists, retrying briefly; true when it is
  // gone.
  static bool deleteFile(const std::wstring& directory, const std::wstring& name);

  // Of the entries in directory that are backups of logFileName
  // ("<name>.yy-mm-dd.gz" and "<name>.yy-mm-dd.<n>.gz"), the ones to delete so
  // that the newest keep remain, oldest first.
  static std::vector<std::wstring> selectOldBackups(const std::vector<std::wstring>& entries,
                                                    const std::wstring& logFileName, int keep);

 private:
  bool shiftOlderBackups(const std::wstring& finalName);
  void deleteOldBackups();

  std::wstring m_sourceFile;
  std::wstring m_logFile;
  std::wstring m_outputFileName;
  int m_olderBackupsToShift;
  std::wstring m_outputDirectory;
  int m_compressionLevel = 9;
  bool m_deleteSource = true;
  bool m_reportThroughLogger = false;
  int m_numBackups;
  std::optional<int64_t> m_backupTime;
};
