#pragma once
// ZrTransferInfo: what is left to transfer in one direction ("UploadInfo",
// "DownloadInfo") and how fast it goes. Pending bytes are kept in six
// brackets by file size ([0, 16000), [16000, 64000), [64000, 128000),
// [128000, 512000), [512000, 2048000), [2048000, ...)); each bracket learns
// a transfer rate from the progress reports of running transfers (the mean
// of its last 100 samples), and the time left is the sum over the brackets
// of pending bytes divided by the bracket's rate. A bracket with no learned
// rate assumes 64000 bytes per second, or the rate saved by an earlier run.
//
// The learned rates are saved as a ZrTransferRates object under the DsId
// given to loadRates (the user's "upload_transfer_rates" or
// "download_transfer_rates"), at most once a minute, by a task on the
// object's own one-thread pool (named after it) through its own session.
// Times come from the project clock current at construction.
//
// Logger "datastore.transfer_info".
//
// Thread safety: no lock of its own; one thread at a time calls it (the
// sync status manager, under its lock). Only the save runs elsewhere, on a
// ZrTransferRates built for it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsid/zrdsid.h"
#include "util/zrclock.h"

class ZrDatastoreSession;
class ZrLogger;
class ZrTaskGroup;
class ZrThreadTaskManager;
class ZrVolume;

// Bytes per second a bracket assumes until it learns or loads a rate.
inline constexpr int64_t kZrDefaultTransferRate = 64000;

// One file size bracket of a transfer info.
struct ZrTransferBracket {
  // The rate assumed while none is learned: 64000 or the saved rate.
  int64_t defaultRate = kZrDefaultTransferRate;
  // Bytes of this bracket still to transfer.
  int64_t pending = 0;
  // The learned rate in bytes per second; 0 when none.
  int64_t average = 0;
  // The last rate samples, oldest first.
  std::deque<int64_t> samples;

  // The learned rate when there is one, else the default rate.
  int64_t rate() const { return average > 0 ? average : defaultRate; }
};

class ZrTransferInfo {
 public:
  static constexpr int64_t kDefaultRate = kZrDefaultTransferRate;
  static constexpr size_t kBracketCount = 6;
  // Rate samples a bracket averages over.
  static constexpr size_t kMaxSamples = 100;
  // Samples a saved rate stands for when it seeds a bracket.
  static constexpr size_t kSeedSamples = 10;
  static constexpr int64_t kSaveIntervalMillis = 60000;

  // Starts the pool (one thread named name) and its save group and opens
  // the session with an internal token (agent name, super-user role). The session goes to volume when one
  // is given (not owned; it must outlive this object), else wherever the
  // process's volume manager routes the rates' DsId.
  explicit ZrTransferInfo(const std::wstring& name, ZrVolume* volume = nullptr);
  // Stops the pool (a queued save is dropped) and closes the session.
  virtual ~ZrTransferInfo();
  ZrTransferInfo(const ZrTransferInfo&) = delete;
  ZrTransferInfo& operator=(const ZrTransferInfo&) = delete;

  // Remembers dsId as the place of the rates and reads the rates saved
  // there (blocking). Nothing saved, rates that cannot be read and a list
  // of another length leave the brackets as they are. Each saved rate
  // becomes its bracket's default rate; one other than 64000 also seeds a
  // bracket without samples with ten samples of it. A saved rate that is
  // not positive is ignored.
  void loadRates(const ZrDsId& dsId);

  // Bytes of a file of fileSize queued for transfer.
  void addBytes(int64_t fileSize, int64_t bytes);
  // Bytes of a file of fileSize no longer to transfer. The bracket's
  // pending bytes stop at 0 (logged as an error); the total is not clamped.
  void removeBytes(int64_t fileSize, int64_t bytes);
  // Bytes of a file of fileSize transferred in elapsedMillis since the last
  // report: they leave the pending bytes and, for a positive time, give the
  // bracket a rate sample.
  void recordTransfer(int64_t fileSize, int64_t bytes, int64_t elapsedMillis);

  // Seconds left at the brackets' rates.
  uint64_t getTimeLeft() const;

  // The periodic step: a status line at debug1 while bytes are (or just
  // were) pending, and the save of the rates when a DsId is known, more than
  // a minute has passed since the last save and no save is still queued
  // (the first call saves at once).
  void logAndSaveRates();

  // Blocks until a queued save has run (tests; a caller about to exit).
  void waitForSaves();

  const std::wstring& getName() const { return m_name; }
  int64_t getPendingBytes() const { return m_pendingBytes; }
  const ZrTransferBracket& getBracket(size_t index) const { return *m_brackets.at(index); }

  // The bracket of a file of fileSize: the index of the first boundary
  // above it, or the last bracket.
  size_t bracketOf(int64_t fileSize) const;
  // "1 hr 1 min 1 sec": hours only above 3600 s, minutes only above 60 s.
  static std::wstring formatTimeLeft(uint64_t seconds);

 private:
  class SaveTask;

  ZrTransferBracket& bracketFor(int64_t fileSize) { return *m_brackets[bracketOf(fileSize)]; }
  // Shrinks the bracket's pending bytes, stopping at 0 (logged).
  void shrinkPending(ZrTransferBracket& bracket, int64_t bytes);
  // One rate sample of bytes in elapsedMillis.
  void addSample(ZrTransferBracket& bracket, int64_t bytes, int64_t elapsedMillis);

  ZrLogger* const m_log;
  ZrClock& m_clock;
  const std::wstring m_name;
  ZrDsId m_ratesDsId;
  int64_t m_pendingBytes = 0;
  int64_t m_lastLoggedBytes = 0;
  // Monotonic time of the last save; none before the first.
  std::optional<ZrClock::TimePoint> m_lastSaveTime;
  std::unique_ptr<ZrThreadTaskManager> m_pool;
  std::unique_ptr<ZrTaskGroup> m_group;
  std::unique_ptr<ZrDatastoreSession> m_session;
  std::vector<int64_t> m_boundaries;
  std::vector<std::unique_ptr<ZrTransferBracket>> m_brackets;
};
