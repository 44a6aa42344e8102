/*
 * Tracks bytes waiting for upload in brackets by file size and turns them into an estimate of the
 * time left. Bytes enter through addBytes and leave through removeBytes or recordTransfer; the
 * latter also feeds the bracket's sliding average of transfer speed. loadRates seeds those
 * averages from a saved object and sets the id under which logAndSaveRates stores them again.
 * Saves run as tasks on a private one-thread pool through the shared session, so teardown stops
 * the tasks before it releases the session.
 */
#include "upload/zrtransferinfo.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <utility>

#include "dsobject/zrdatastoreobject.h"
#include "log/zrlog.h"
#include "login/zrauthtoken.h"
#include "session/zrdatastoresession.h"
#include "task/zrtask.h"
#include "task/zrtaskgroup.h"
#include "task/zrthreadtaskmanager.h"
#include "transfer/zrtransferrates.h"
#include "volume/zrvolume.h"

namespace {
namespace transferinfo {

// Upper bounds of the first five brackets, in bytes.
constexpr int64_t kBracketBoundaries[] = {16000, 64000, 128000, 512000, 2048000};
constexpr int64_t kMillisPerSecond = 1000;
constexpr uint64_t kSecondsPerMinute = 60;
constexpr uint64_t kSecondsPerHour = 3600;

// "index:pending:rate" of each bracket, joined by ", ".
std::wstring bracketsText(const std::vector<std::unique_ptr<ZrTransferBracket>>& brackets) {
  std::wostringstream text;
  for (size_t i = 0; i < brackets.size(); ++i) {
    if (i != 0) text << L", ";
    text << i << L":" << brackets[i]->pending << L":" << brackets[i]->rate();
  }
  return text.str();
}

}  // namespace transferinfo
}  // namespace

// Saves one set of rates through the owner's session; built on the owner's
// thread, run on its pool.
class ZrTransferInfo::SaveTask : public ZrTask {
 public:
  SaveTask(ZrLogger* log, ZrDatastoreSession& session, std::unique_ptr<ZrTransferRates> rates)
      : m_log(log), m_session(session), m_rates(std::move(rates)) {}

  void execute() override {
    const int32_t status = m_session.saveObject(*m_rates);
    // A failure is only logged: the task does not retry, and a later save writes the rates current
    // by then.
    if (status != ZrVolume::OK) {
      ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"unable to save upload transfer rates to datastore. status: " << status);
    }
  }

 private:
  ZrLogger* const m_log;
  // Held by reference, so the session has to outlive every queued task.
  ZrDatastoreSession& m_session;
  std::unique_ptr<ZrTransferRates> m_rates;
};

ZrTransferInfo::ZrTransferInfo(const std::wstring& name, ZrVolume* volume)
    : m_log(zrGetLogger(L"datastore.transfer_info")),
      m_clock(ZrClock::current()),
      m_name(name),
      m_pool(std::make_unique<ZrThreadTaskManager>(name)),
      m_boundaries(std::begin(transferinfo::kBracketBoundaries), std::end(transferinfo::kBracketBoundaries)) {
  m_pool->setNumThreads(1);
  m_pool->start();
  m_group = std::make_unique<ZrTaskGroup>(m_pool.get(), true);
  m_group->start();
  m_session = volume != nullptr ? std::make_unique<ZrDatastoreSession>(volume, ZrThreadTaskManager::getDefault())
                                : std::make_unique<ZrDatastoreSession>(ZrThreadTaskManager::getDefault());
  // A token without roles may neither read nor write the user's bucket on
  // the local volume: the info's own internal token, as the other sync
  // components have.
  ZrAuthToken token;
  token.setRoles(ZrAuthToken::kSuperUserRole);
  token.setAgentName(name);
  m_session->open(token);
  for (size_t i = 0; i < kBracketCount; ++i) m_brackets.push_back(std::make_unique<ZrTransferBracket>());
}

ZrTransferInfo::~ZrTransferInfo() {
  // Tasks stop first because a SaveTask uses the session. The group was built on the pool's raw
  // pointer, so it goes while the pool still exists.
  m_group->stop();
  m_pool->stop();
  m_group.reset();
  m_session.reset();
}

void ZrTransferInfo::loadRates(const ZrDsId& dsId) {
  // Kept before the read, so later saves have a target even if nothing usable is stored yet.
  m_ratesDsId = dsId;
  std::unique_ptr<ZrDatastoreObject> object;
  const int32_t status = m_session->getObject(object, dsId);
  if (status == ZrVolume::NOT_FOUND) return;
  const auto* saved = dynamic_cast<const ZrTransferRates*>(object.get());
  // The cast gives null for an empty result as well as for an object of another type.
  if (status != ZrVolume::OK || saved == nullptr) {
    ZR_LOG(m_log, ZR_LOG_INFO, L"unable to get upload transfer rates from datastore");
    return;
  }
  const std::vector<int64_t>& rates = saved->getRates();
  // Rates are matched to brackets by index, which means nothing once the counts differ.
  if (rates.size() != m_brackets.size()) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"previous rates object has different number of brackets. skip using it.");
    return;
  }
  for (size_t i = 0; i < m_brackets.size(); ++i) {
    // A rate of 0 or less would stand for no speed at all (and divide the
    // time left by zero): such a bracket keeps its default.
    if (rates[i] <= 0) continue;
    ZrTransferBracket& bracket = *m_brackets[i];
    bracket.defaultRate = rates[i];
    // Samples already measured are not overwritten. The seeds give the saved speed weight: after n
    // seeds of 1000, a measurement of 2000 moves the average to (n * 1000 + 2000) / (n + 1) while
    // the window has room.
    if (rates[i] != kDefaultRate && bracket.samples.empty()) {
      bracket.samples.assign(kSeedSamples, rates[i]);
      bracket.average = rates[i];
    }
  }
}

// A boundary belongs to the bracket above it: 15999 gives 0, 16000 gives 1, and 2048000 or more
// gives the last one.
size_t ZrTransferInfo::bracketOf(int64_t fileSize) const {
  for (size_t i = 0; i < m_boundaries.size(); ++i) {
    if (fileSize < m_boundaries[i]) return i;
  }
  return m_brackets.size() - 1;
}

// The matching removeBytes or recordTransfer must pass the same fileSize, or the bytes leave a
// different bracket.
void ZrTransferInfo::addBytes(int64_t fileSize, int64_t bytes) {
  m_pendingBytes += bytes;
  bracketFor(fileSize).pending += bytes;
}

void ZrTransferInfo::removeBytes(int64_t fileSize, int64_t bytes) {
  m_pendingBytes -= bytes;
  shrinkPending(bracketFor(fileSize), bytes);
}

void ZrTransferInfo::recordTransfer(int64_t fileSize, int64_t bytes, int64_t elapsedMillis) {
  m_pendingBytes -= bytes;
  ZrTransferBracket& bracket = bracketFor(fileSize);
  // addSample takes the bytes off the bracket itself, hence the return. Transfers without a
  // positive time reach the code below, which takes the bytes off but records no speed.
  if (elapsedMillis > 0) {
    addSample(bracket, bytes, elapsedMillis);
    return;
  }
  if (elapsedMillis < 0) ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"negative elapsed time");
  shrinkPending(bracket, bytes);
}

void ZrTransferInfo::shrinkPending(ZrTransferBracket& bracket, int64_t bytes) {
  if (bracket.pending < bytes) {
    ZR_LOG_LOC(m_log, ZR_LOG_ERROR, L"byte transferring dropped below zero");
    // Clamped because getTimeLeft casts its quotient to unsigned, where a negative value would
    // become huge.
    bracket.pending = 0;
    return;
  }
  bracket.pending -= bytes;
}

void ZrTransferInfo::addSample(ZrTransferBracket& bracket, int64_t bytes, int64_t elapsedMillis) {
  shrinkPending(bracket, bytes);
  if (elapsedMillis <= 0) {
    ZR_LOG(m_log, ZR_LOG_DEBUG2, L"byte transferred elapsed time is zero or negative");
    return;
  }
  // Bytes per second: 32000 bytes in 250 ms give 32000 * 1000 / 250 = 128000.
  const auto rate = static_cast<int64_t>(static_cast<uint64_t>(bytes) * transferinfo::kMillisPerSecond /
                                         static_cast<uint64_t>(elapsedMillis));
  const auto count = static_cast<int64_t>(bracket.samples.size());
  if (bracket.samples.size() >= kMaxSamples) {
    // The oldest sample's share is swapped for the new one's without summing the window again. In
    // a full window of 100, 200, 300 and 400 (average 250), a rate of 500 adds (500 - 100) / 4,
    // giving 350.
    bracket.average += (rate - bracket.samples.front()) / count;
    bracket.samples.pop_front();
  } else {
    // Samples 100 and 200 (average 150) joined by 300 give (2 * 150 + 300) / 3 = 200.
    bracket.average = (count * bracket.average + rate) / (count + 1);
  }
  bracket.samples.push_back(rate);
}

uint64_t ZrTransferInfo::getTimeLeft() const {
  uint64_t seconds = 0;
  for (const auto& bracket : m_brackets) {
    // Brackets count as if sent one after another, each rounded down to whole seconds: 2500 bytes
    // at 1000 per second add 2.
    seconds += static_cast<uint64_t>(bracket->pending / bracket->rate());
  }
  return seconds;
}

// 3725 gives "1 hr 2 min 5 sec". The comparisons are strict, so exactly 60 stays "60 sec".
std::wstring ZrTransferInfo::formatTimeLeft(uint64_t seconds) {
  std::wostringstream text;
  if (seconds > transferinfo::kSecondsPerHour) {
    text << seconds / transferinfo::kSecondsPerHour << L" hr ";
    seconds %= transferinfo::kSecondsPerHour;
  }
  if (seconds > transferinfo::kSecondsPerMinute) {
    text << seconds / transferinfo::kSecondsPerMinute << L" min ";
    seconds %= transferinfo::kSecondsPerMinute;
  }
  text << seconds << L" sec";
  return text.str();
}

void ZrTransferInfo::logAndSaveRates() {
  // The second test allows one more line after the pending bytes reach zero; then logging goes
  // quiet.
  if (m_pendingBytes != 0 || m_lastLoggedBytes != 0) {
    m_lastLoggedBytes = m_pendingBytes;
    ZR_LOG(m_log, ZR_LOG_DEBUG1,
           m_name << L": bytes = " << m_pendingBytes << L". bracket:bytes:rate = "
                  << transferinfo::bracketsText(m_brackets) << L". time left = " << formatTimeLeft(getTimeLeft()));
  }
  if (!m_ratesDsId.isValid()) return;
  const ZrClock::TimePoint now = m_clock.now();
  if (m_lastSaveTime && now - *m_lastSaveTime <= std::chrono::milliseconds(kSaveIntervalMillis)) return;
  // The rates are copied here, so the pool thread does not read the brackets. If an earlier save
  // is still pending, this one is skipped, yet the interval restarts below.
  if (m_group->pendingCount() == 0) {
    auto rates = std::make_unique<ZrTransferRates>();
    rates->setDsId(m_ratesDsId);
    std::vector<int64_t> values;
    for (const auto& bracket : m_brackets) values.push_back(bracket->rate());
    rates->setRates(std::move(values));
    m_group->addTask(std::make_unique<SaveTask>(m_log, *m_session, std::move(rates)));
  }
  m_lastSaveTime = now;
}

void ZrTransferInfo::waitForSaves() { m_group->waitForAllTasks(); }
