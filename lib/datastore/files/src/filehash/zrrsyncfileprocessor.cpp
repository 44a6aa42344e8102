/*
 * Loads an rsync signature from a URL and builds its hash table, so that a delta job can search
 * it. Each piece read is fed to a librsync load job until a read returns 0. The caller owns the
 * returned set and must free it with rs_free_sumset.
 */
#include "filehash/zrrsyncfileprocessor.h"

#include <librsync.h>

#include <memory>

#include "buf/zrbuf.h"
#include "exception/zrexception.h"
#include "filehash/zrinvalidrsyncsignature.h"
#include "log/zrlog.h"
#include "url/zrurl.h"
#include "url/zrurlhandle.h"

namespace {

ZrLogger* rsyncLog() {
  static ZrLogger* const s_log = zrGetLogger(L"datastore.diff_sync_manager");
  return s_log;
}

// The job and the set while loading; both freed unless the set is handed on.
struct SignatureLoad {
  rs_job_t* job = nullptr;
  rs_signature_t* signature = nullptr;
  ~SignatureLoad() {
    if (job != nullptr) rs_job_free(job);
    if (signature != nullptr) rs_free_sumset(signature);
  }
};

}  // namespace

rs_signature* loadRsyncSignature(const ZrURL& url) {
  ZrURLHandle handle(url, 0, -1, /*noException=*/true);
  if (!handle.open(ZrURLMode::kRead)) {
    ZR_THROW(rsyncLog(), ZrIoException(L"Failed to open URL: " + url.getLoggableURL()));
  }
  SignatureLoad load;
  load.job = rs_loadsig_begin(&load.signature);
  ZrBuf buffer(static_cast<uint32_t>(ZrRsyncFileProcessor::kSignatureReadSize), true);
  for (;;) {
    // Each read must start at the front, since the job is given count bytes from the start of the
    // chunk.
    buffer.clear();
    int64_t count;
    {
      ZrBufPosition to(buffer);
      count = handle.read(to, ZrRsyncFileProcessor::kSignatureReadSize);
    }
    if (count < 0) ZR_THROW(rsyncLog(), ZrIoException(L"Error reading from URL: " + url.getLoggableURL()));
    rs_buffers_t io{};
    if (count == 0) {
      io.eof_in = 1;
      // The table is built only from a completely loaded set. An empty file gets here on its first
      // read and is refused, having no magic number.
      if (rs_job_iter(load.job, &io) != RS_DONE || rs_build_hash_table(load.signature) != RS_DONE) {
        ZR_THROW(rsyncLog(), ZrInvalidRsyncSignature());
      }
      break;
    }
    ZrBufChunk* chunk = buffer.makeContiguous();
    io.next_in = reinterpret_cast<char*>(chunk->block.begin());
    io.avail_in = static_cast<size_t>(count);
    io.eof_in = 0;
    if (rs_job_iter(load.job, &io) != RS_BLOCKED) ZR_THROW(rsyncLog(), ZrInvalidRsyncSignature());
  }
  handle.close(false);
  rs_signature_t* signature = load.signature;
  // Hands the set over: the destructor of load then frees only the job.
  load.signature = nullptr;
  return signature;
}
