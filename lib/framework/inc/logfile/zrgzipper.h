#pragma once
// ZrGzipper: compresses one file into a gzip file (readable by gzip -d).
//
// The header carries the source's modification time, operating system 255
// (unknown) and a stored file name. The destination is complete, and synced
// to the disk, only when gzip() returns true; on failure it may hold a partial stream and the caller
// removes it. Failures and progress are reported through the logger
// "framework.gzipper" or, for log backups, to the console.
//
// One object per compression, used by one thread; separate objects may run
// on separate threads.

#include <cstdio>
#include <string>

class ZrGzipper {
 public:
  // Where reports go.
  enum class Report { ThroughLogger, ToConsole };

  // Compresses source into destination at the zlib level (0 to 9). The header
  // stores headerName (the source's path when empty).
  static bool gzip(const std::wstring& source, const std::wstring& headerName, const std::wstring& destination,
                   int level, Report report);

  ZrGzipper(const ZrGzipper&) = delete;
  ZrGzipper& operator=(const ZrGzipper&) = delete;

 private:
  ZrGzipper(const std::wstring& source, const std::wstring& headerName, const std::wstring& destination, Report report);
  ~ZrGzipper();

  bool run(int level);
  bool openFiles();
  bool compress(int level);
  bool closeFiles();

  std::wstring m_inputPath;
  std::FILE* m_input = nullptr;
  std::wstring m_outputPath;
  std::FILE* m_output = nullptr;
  std::string m_headerName;  // narrow form
  bool m_reportThroughLogger;
};
