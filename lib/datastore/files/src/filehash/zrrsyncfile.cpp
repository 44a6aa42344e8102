#include "filehash/zrrsyncfile.h"

#include <fcntl.h>
#include <librsync.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "filehash/zrrsyncsegments.h"
#include "fs/zrdurablefolders.h"
#include "log/zrlog.h"
#include "platform/zrthread.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "text/zrunicode.h"

// The store sweeps what a killed step left by this suffix.
static_assert(std::string_view(ZrRsyncFile::kPartSuffix) == ZrLocalStorageProvider::kPartialOutputSuffix);

namespace {
namespace rsyncfile {

// The input and output buffers of a job: large reads keep a cold input
// streaming from the disk, and a patch copies from its basis at most an
// output buffer at a time.
constexpr size_t kBufferBytes = size_t{1} << 20;
// An output's written bytes are handed to the disk every this many bytes,
// so that the final sync waits only for the tail.
constexpr size_t kWritebackBytes = size_t{2} << 20;
// A signature opens with its magic number, block length and strong sum
// length, four bytes each; the blocks' sums follow.
constexpr size_t kSignatureHeaderBytes = 12;
constexpr wchar_t kSignatureThreadName[] = L"ZrRsyncSignature";
// The output limit of the steps whose output is bounded by their input.
constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();

ZrLogger* log() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

std::wstring wide(const std::string& text) { return zr::fromSystemPath(text); }

// A FILE closed when it goes.
class File {
 public:
  File(const std::string& path, const char* mode) : m_file(std::fopen(path.c_str(), mode)) {}
  ~File() {
    if (m_file != nullptr) std::fclose(m_file);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  FILE* get() const { return m_file; }
  // Tells the kernel that the file is read from start to end.
  void readSequentially() const {
    if (m_file != nullptr) ::posix_fadvise(::fileno(m_file), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  // Flushes, syncs and closes; false when any step failed.
  bool commit() {
    FILE* file = m_file;
    m_file = nullptr;
    const bool written = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
    return std::fclose(file) == 0 && written;
  }

 private:
  FILE* m_file;
};

ZrRsyncFile::Status statusOf(rs_result result) {
  switch (result) {
    case RS_DONE:
      return ZrRsyncFile::Status::kOk;
    case RS_BAD_MAGIC:
    case RS_CORRUPT:
    case RS_INPUT_ENDED:
    case RS_SYNTAX_ERROR:
      return ZrRsyncFile::Status::kCorrupt;
    default:
      return ZrRsyncFile::Status::kFailed;
  }
}

// The folder holding path ("." for a bare name).
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

ZrRsyncFile::Status inputFailed(const wchar_t* step, const std::string& path) {
  ZR_LOG_LOC(log(), ZR_LOG_ERROR,
             L"rsync " << step << L": cannot open " << wide(path) << L": " << wide(std::strerror(errno)));
  return ZrRsyncFile::Status::kInputFailed;
}

// Runs produce into a new file beside outputPath and renames it into place
// when produce and the write succeed and accept (when set) takes it;
// removes it otherwise.
ZrRsyncFile::Status writeOutput(const wchar_t* step, const std::string& outputPath,
                                const std::function<rs_result(FILE*)>& produce,
                                const ZrRsyncFile::Accept& accept = {}) {
  const std::string part = outputPath + ZrRsyncFile::kPartSuffix;
  File out(part, "wb");
  if (out.get() == nullptr) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"rsync " << step << L": cannot create " << wide(part) << L": " << wide(std::strerror(errno)));
    return ZrRsyncFile::Status::kOutputFailed;
  }
  const rs_result result = produce(out.get());
  ZrRsyncFile::Status status = statusOf(result);
  if (status != ZrRsyncFile::Status::kOk) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"rsync " << step << L" for " << wide(outputPath) << L" failed: " << wide(rs_strerror(result)));
  } else if (std::ferror(out.get()) != 0 || !out.commit()) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"rsync " << step << L": cannot write " << wide(outputPath) << L": " << wide(std::strerror(errno)));
    status = ZrRsyncFile::Status::kOutputFailed;
  } else if (accept && !accept()) {
    // Checked before the rename, so a refused output never stands in for
    // what outputPath held.
    ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"rsync " << step << L" for " << wide(outputPath) << L": output refused");
    status = ZrRsyncFile::Status::kRejected;
  } else if (std::rename(part.c_str(), outputPath.c_str()) != 0) {
    ZR_LOG_LOC(
        log(), ZR_LOG_ERROR,
        L"rsync " << step << L": cannot rename into " << wide(outputPath) << L": " << wide(std::strerror(errno)));
    status = ZrRsyncFile::Status::kOutputFailed;
  } else if (const int err = ZrDurableFolders::sync(folderOf(outputPath)); err != 0) {
    // The rename lasts only once the folder is synced: an output that may
    // vanish after a power loss is no output.
    ZR_LOG_LOC(
        log(), ZR_LOG_ERROR,
        L"rsync " << step << L": cannot sync the folder of " << wide(outputPath) << L": " << wide(std::strerror(err)));
    std::remove(outputPath.c_str());
    status = ZrRsyncFile::Status::kOutputFailed;
  }
  if (status != ZrRsyncFile::Status::kOk) std::remove(part.c_str());
  return status;
}

// Starts writing an output's bytes to the disk while more are produced;
// the output's sync at the end still decides whether it is durable.
class WriteBehind {
 public:
  explicit WriteBehind(FILE* out) : m_out(out) {}
  // Counts length more bytes written; false when the stream's flush fails.
  bool wrote(size_t length) {
    m_pending += length;
    if (m_pending < kWritebackBytes) return true;
    if (std::fflush(m_out) != 0) return false;
    // Only a hint: a failure shows in the final sync.
    ::sync_file_range(::fileno(m_out), m_start, static_cast<off_t>(m_pending), SYNC_FILE_RANGE_WRITE);
    m_start += static_cast<off_t>(m_pending);
    m_pending = 0;
    return true;
  }

 private:
  FILE* m_out;
  off_t m_start = 0;
  size_t m_pending = 0;
};

// Runs the job over all of in, writing what it produces to out and showing
// each piece to written (when set) as it goes. An output that would outgrow
// limit bytes fails (RS_CORRUPT) before any byte past the limit is written.
rs_result runJob(rs_job_t* job, FILE* in, FILE* out, const ZrRsyncFile::Written& written, int64_t limit = kUnlimited) {
  std::vector<char> input(kBufferBytes);
  std::vector<char> output(kBufferBytes);
  WriteBehind behind(out);
  rs_buffers_t buffers{};
  buffers.next_in = input.data();
  const uint64_t allowed = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  uint64_t total = 0;
  for (;;) {
    if (buffers.eof_in == 0 && buffers.avail_in < input.size()) {
      // What the job left unread moves to the front; the rest is refilled.
      std::memmove(input.data(), buffers.next_in, buffers.avail_in);
      const size_t read = std::fread(input.data() + buffers.avail_in, 1, input.size() - buffers.avail_in, in);
      if (read == 0 && std::ferror(in) != 0) return RS_IO_ERROR;
      buffers.next_in = input.data();
      buffers.avail_in += read;
      buffers.eof_in = std::feof(in) != 0 ? 1 : 0;
    }
    // Room for at most one byte past the limit: enough to see the output
    // outgrow it, never to write the excess.
    const uint64_t room = allowed - total;
    const size_t offered = room < output.size() ? static_cast<size_t>(room) + 1 : output.size();
    buffers.next_out = output.data();
    buffers.avail_out = offered;
    const rs_result result = rs_job_iter(job, &buffers);
    const size_t produced = offered - buffers.avail_out;
    if (produced > room) {
      ZR_LOG_LOC(log(), ZR_LOG_ERROR, L"rsync: the output outgrows the " << allowed << L" bytes expected");
      return RS_CORRUPT;
    }
    total += produced;
    if (produced > 0) {
      if (written) written(reinterpret_cast<const uint8_t*>(output.data()), produced);
      if (std::fwrite(output.data(), 1, produced, out) != produced || !behind.wrote(produced)) return RS_IO_ERROR;
    }
    if (result != RS_BLOCKED) return result;
  }
}

// Runs a signature job over the length bytes of in from its position,
// appending what it produces to out. An input that ends early fails.
rs_result runSegmentJob(rs_job_t* job, FILE* in, int64_t length, std::string& out) {
  std::vector<char> input(kBufferBytes);
  std::vector<char> output(kBufferBytes);
  rs_buffers_t buffers{};
  buffers.next_in = input.data();
  int64_t left = length;
  for (;;) {
    if (buffers.eof_in == 0 && buffers.avail_in < input.size()) {
      std::memmove(input.data(), buffers.next_in, buffers.avail_in);
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, input.size() - buffers.avail_in));
      const size_t read = want > 0 ? std::fread(input.data() + buffers.avail_in, 1, want, in) : 0;
      if (read != want) return RS_IO_ERROR;
      left -= static_cast<int64_t>(read);
      buffers.next_in = input.data();
      buffers.avail_in += read;
      buffers.eof_in = left == 0 ? 1 : 0;
    }
    buffers.next_out = output.data();
    buffers.avail_out = output.size();
    const rs_result result = rs_job_iter(job, &buffers);
    out.append(output.data(), output.size() - buffers.avail_out);
    if (result != RS_BLOCKED) return result;
  }
}

// The signature of the basis made segment by segment, one thread for each
// (the calling thread takes the first), written to out: the first segment's
// header, then every segment's sums in order. Since every segment but the
// last holds whole blocks, that is the signature of the whole basis.
rs_result segmentedSignature(const std::string& basisPath, const std::vector<ZrRsyncSegments::Segment>& segments,
                             size_t blockLength, size_t strongLength, rs_magic_number magic, FILE* out) {
  std::vector<std::string> parts(segments.size());
  std::vector<rs_result> results(segments.size(), RS_DONE);
  auto run = [&](size_t i) {
    File basis(basisPath, "rb");
    if (basis.get() == nullptr || ::fseeko(basis.get(), segments[i].offset, SEEK_SET) != 0) {
      results[i] = RS_IO_ERROR;
      return;
    }
    basis.readSequentially();
    rs_job_t* job = rs_sig_begin(blockLength, strongLength, magic);
    results[i] = runSegmentJob(job, basis.get(), segments[i].length, parts[i]);
    rs_job_free(job);
  };
  ZrRsyncSegments::runEach(segments.size(), kSignatureThreadName, run);
  for (const rs_result result : results) {
    if (result != RS_DONE) return result;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].size() < kSignatureHeaderBytes ||
        parts[i].compare(0, kSignatureHeaderBytes, parts[0], 0, kSignatureHeaderBytes) != 0) {
      return RS_INTERNAL_ERROR;
    }
    const size_t skip = i == 0 ? 0 : kSignatureHeaderBytes;
    const size_t length = parts[i].size() - skip;
    if (std::fwrite(parts[i].data() + skip, 1, length, out) != length) return RS_IO_ERROR;
  }
  return RS_DONE;
}

// Runs the job as runJob does, then frees it.
rs_result runOwnedJob(rs_job_t* job, FILE* in, FILE* out, const ZrRsyncFile::Written& written = {},
                      int64_t limit = kUnlimited) {
  const rs_result result = runJob(job, in, out, written, limit);
  rs_job_free(job);
  return result;
}

// The basis of a patch: copies are served only from within its size bytes.
struct Basis {
  FILE* file;
  int64_t size;
};

rs_result copyFromBasis(void* arg, rs_long_t pos, size_t* len, void** buf) {
  const Basis& basis = *static_cast<const Basis*>(arg);
  if (pos < 0 || pos > basis.size || *len > static_cast<uint64_t>(basis.size - pos)) {
    ZR_LOG_LOC(log(), ZR_LOG_ERROR,
               L"rsync patch: a copy of " << *len << L" bytes at " << pos << L" lies outside the basis of "
                                          << basis.size << L" bytes");
    return RS_CORRUPT;
  }
  return rs_file_copy_cb(basis.file, pos, len, buf);
}

}  // namespace rsyncfile
}  // namespace

ZrRsyncFile::Status ZrRsyncFile::signature(const std::string& basisPath, const std::string& signaturePath,
                                           int64_t minimumSegmentBytes) {
  rsyncfile::File basis(basisPath, "rb");
  if (basis.get() == nullptr) return rsyncfile::inputFailed(L"signature", basisPath);
  return rsyncfile::writeOutput(L"signature", signaturePath, [&](FILE* out) {
    // The library's recommended format and block length for the basis's
    // size (about its square root), with strong sums of the full length.
    rs_long_t size = -1;
    if (::fseeko(basis.get(), 0, SEEK_END) == 0) size = ::ftello(basis.get());
    std::rewind(basis.get());
    rs_magic_number magic = static_cast<rs_magic_number>(0);
    size_t blockLength = 0;
    size_t strongLength = 0;
    const rs_result chosen = rs_sig_args(size < 0 ? -1 : size, &magic, &blockLength, &strongLength);
    if (chosen != RS_DONE) return chosen;
    if (size > 0) {
      const std::vector<ZrRsyncSegments::Segment> segments =
          ZrRsyncSegments::split(size, static_cast<int64_t>(blockLength), minimumSegmentBytes);
      if (segments.size() > 1) {
        return rsyncfile::segmentedSignature(basisPath, segments, blockLength, strongLength, magic, out);
      }
    }
    basis.readSequentially();
    return rsyncfile::runOwnedJob(rs_sig_begin(blockLength, strongLength, magic), basis.get(), out);
  });
}

ZrRsyncFile::Status ZrRsyncFile::delta(const std::string& signaturePath, const std::string& newPath,
                                       const std::string& deltaPath) {
  rsyncfile::File signatureFile(signaturePath, "rb");
  if (signatureFile.get() == nullptr) return rsyncfile::inputFailed(L"delta", signaturePath);
  rsyncfile::File input(newPath, "rb");
  if (input.get() == nullptr) return rsyncfile::inputFailed(L"delta", newPath);
  rs_signature_t* sums = nullptr;
  rs_stats_t stats;
  rs_result loaded = rs_loadsig_file(signatureFile.get(), &sums, &stats);
  if (loaded == RS_DONE) loaded = rs_build_hash_table(sums);
  if (loaded != RS_DONE) {
    if (sums != nullptr) rs_free_sumset(sums);
    ZR_LOG_LOC(rsyncfile::log(), ZR_LOG_ERROR,
               L"rsync delta: signature " << rsyncfile::wide(signaturePath) << L" refused: "
                                          << rsyncfile::wide(rs_strerror(loaded)));
    const Status status = rsyncfile::statusOf(loaded);
    return status == Status::kOk ? Status::kFailed : status;
  }
  const Status status = rsyncfile::writeOutput(L"delta", deltaPath, [&](FILE* out) {
    input.readSequentially();
    return rsyncfile::runOwnedJob(rs_delta_begin(sums), input.get(), out);
  });
  rs_free_sumset(sums);
  return status;
}

ZrRsyncFile::Status ZrRsyncFile::patch(const std::string& basisPath, const std::string& deltaPath,
                                       const std::string& outputPath, int64_t maxOutputBytes, const Written& written,
                                       const Accept& accept) {
  rsyncfile::File basis(basisPath, "rb");
  if (basis.get() == nullptr) return rsyncfile::inputFailed(L"patch", basisPath);
  rsyncfile::File deltaFile(deltaPath, "rb");
  if (deltaFile.get() == nullptr) return rsyncfile::inputFailed(L"patch", deltaPath);
  rsyncfile::Basis bounded{basis.get(), -1};
  if (::fseeko(basis.get(), 0, SEEK_END) == 0) bounded.size = ::ftello(basis.get());
  std::rewind(basis.get());
  if (bounded.size < 0) return rsyncfile::inputFailed(L"patch", basisPath);
  return rsyncfile::writeOutput(
      L"patch", outputPath,
      [&](FILE* out) {
        basis.readSequentially();
        deltaFile.readSequentially();
        return rsyncfile::runOwnedJob(rs_patch_begin(rsyncfile::copyFromBasis, &bounded), deltaFile.get(), out, written,
                                      maxOutputBytes);
      },
      accept);
}

const char* ZrRsyncFile::describe(Status status) {
  switch (status) {
    case Status::kOk:
      return "ok";
    case Status::kInputFailed:
      return "input unreadable";
    case Status::kOutputFailed:
      return "output not written";
    case Status::kCorrupt:
      return "signature or delta damaged";
    case Status::kFailed:
      return "rsync failed";
    case Status::kRejected:
      return "output refused";
  }
  return "unknown";
}
