#include "logfile/zrgzipper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "fs/zrpathfunctions.h"
#include "log/zrlog.h"
#include "text/zrunicode.h"
#include "zrbackupreport.h"

namespace {

ZrLogger* const s_gzipperLog = zrGetLogger(L"framework.gzipper");

constexpr size_t kBufferSize = 32768;

const char* zlibMessage(const z_stream& stream) { return stream.msg ? stream.msg : "no info"; }

}  // namespace

#define GZ_REPORT(level, expr) ZR_BACKUP_REPORT(s_gzipperLog, m_reportThroughLogger, level, expr)

bool ZrGzipper::gzip(const std::wstring& source, const std::wstring& headerName, const std::wstring& destination,
                     int level, Report report) {
  ZrGzipper gzipper(source, headerName, destination, report);
  return gzipper.run(level);
}

ZrGzipper::ZrGzipper(const std::wstring& source, const std::wstring& headerName, const std::wstring& destination,
                     Report report)
    : m_inputPath(source),
      m_outputPath(destination),
      m_headerName(zr::toSystemPath(headerName.empty() ? source : headerName)),
      m_reportThroughLogger(report == Report::ThroughLogger) {}

ZrGzipper::~ZrGzipper() { closeFiles(); }

bool ZrGzipper::run(int level) {
  if (!pathExists(m_inputPath)) {
    GZ_REPORT(ZR_LOG_ERROR, L"Input file " << m_inputPath << L" does not exist.");
    return false;
  }
  if (!openFiles()) return false;
  bool ok = compress(level);
  // The output is complete only once it is closed without error.
  return closeFiles() && ok;
}

bool ZrGzipper::openFiles() {
  m_input = std::fopen(zr::toSystemPath(m_inputPath).c_str(), "rb");
  if (!m_input) {
    GZ_REPORT(ZR_LOG_ERROR, L"Failed to open input file: " << m_inputPath);
    return false;
  }
  // A new output is made owner read and write only, whatever the umask: it
  // holds the log's lines, which are its user's alone.
  constexpr mode_t kOwnerOnlyMode = 0600;
  const int fd =
      ::open(zr::toSystemPath(m_outputPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnlyMode);
  m_output = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (!m_output) {
    if (fd >= 0) ::close(fd);
    GZ_REPORT(ZR_LOG_ERROR, L"Failed to open output file: " << m_outputPath);
    return false;
  }
  return true;
}

bool ZrGzipper::closeFiles() {
  bool ok = true;
  if (m_input) {
    std::fclose(m_input);
    m_input = nullptr;
  }
  if (m_output) {
    // Buffered bytes are written and put on the disk here; a failure means
    // an incomplete stream.
    const bool synced = std::fflush(m_output) == 0 && ::fsync(::fileno(m_output)) == 0;
    if (std::fclose(m_output) != 0 || !synced) {
      GZ_REPORT(ZR_LOG_ERROR, L"Output file write error.");
      ok = false;
    }
    m_output = nullptr;
  }
  return ok;
}

bool ZrGzipper::compress(int level) {
  z_stream stream{};
  // Window bits 31: a 32 KiB window with a gzip wrapper.
  int rc = deflateInit2(&stream, level, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    GZ_REPORT(ZR_LOG_ERROR, L"zlib deflateInit2 failed. " << zlibMessage(stream));
    return false;
  }

  gz_header header{};
  header.text = 0;
  int64_t mtime = getPathModificationTime(m_inputPath);
  header.time = mtime > 0 ? static_cast<uLong>(mtime) : 0;
  header.os = 255;
  header.extra = Z_NULL;
  header.name = reinterpret_cast<Bytef*>(m_headerName.data());
  header.comment = Z_NULL;
  header.hcrc = 0;
  bool ok = true;
  rc = deflateSetHeader(&stream, &header);
  if (rc != Z_OK) {
    GZ_REPORT(ZR_LOG_ERROR, L"zlib setHeader failed. " << zlibMessage(stream));
    ok = false;
  }

  std::vector<Bytef> in(kBufferSize);
  std::vector<Bytef> out(kBufferSize);
  bool complete = false;
  while (ok && !complete) {
    size_t got = std::fread(in.data(), 1, kBufferSize, m_input);
    if (std::ferror(m_input)) {
      // A short read must not pass for the end of the file.
      GZ_REPORT(ZR_LOG_ERROR, L"Input file read error.");
      ok = false;
      break;
    }
    const int flush = std::feof(m_input) ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(got);
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(kBufferSize);
      rc = deflate(&stream, flush);
      if (rc == Z_STREAM_ERROR) {
        GZ_REPORT(ZR_LOG_ERROR, L"zlib deflate failed. " << zlibMessage(stream));
        ok = false;
        break;
      }
      size_t produced = kBufferSize - stream.avail_out;
      if (std::fwrite(out.data(), 1, produced, m_output) != produced || std::ferror(m_output)) {
        GZ_REPORT(ZR_LOG_ERROR, L"Output file write error.");
        ok = false;
        break;
      }
    } while (stream.avail_out == 0);
    if (!ok) break;
    if (flush == Z_FINISH) {
      if (rc != Z_STREAM_END) {
        GZ_REPORT(ZR_LOG_ERROR, L"zlib deflate failed. " << zlibMessage(stream));
        ok = false;
      }
      complete = true;
    } else if (stream.avail_in != 0) {
      GZ_REPORT(ZR_LOG_ERROR, L"zlib deflate error. input remains when no output came out.");
      ok = false;
    }
  }

  rc = deflateEnd(&stream);
  if (rc != Z_OK) {
    GZ_REPORT(ZR_LOG_ERROR, L"zlib deflateEnd error. " << zlibMessage(stream));
    ok = false;
  }
  return ok && complete;
}

#undef GZ_REPORT
