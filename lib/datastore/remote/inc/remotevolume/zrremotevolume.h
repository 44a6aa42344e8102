#pragma once
// ZrRemoteVolume: the volume whose buckets the service holds. It owns a
// fixed number of relay channels (ZrVolumeRelayClient) to the service's
// volume relay and turns every volume operation into a relay request on the
// channel picked by the caller's session key (key modulo channel count), so
// all requests of one session travel in order on one channel. It keeps no
// records: the blocking forms are built on the asynchronous ones (the
// blocking read waits on its channel's answer directly, without a response
// task) and wait, each for at most its time limit (Options), failing with
// ERROR (3) when it passes; a request whose channel fails or closes is
// answered ERROR.
//
// The volume manager makes one per "remote_volume" element through the
// factory the start-up table installs, configures, connects and mounts it;
// other components may make and connect their own.
//
// When the service turns out to be the wrong one (another relay schema, or
// another volume than the one asked for) the volume closes: its channels
// are closed, every later operation fails with ERROR, and the process-ending
// hook of the options runs with a failure exit code (by default the process
// ends with that code; tests install a hook that records it).
//
// Searches: a file and folder or a user search is relayed on the channel of
// its session's key; its answer reaches the request's listener (an error
// result when the channel fails first). A search the channel refuses
// answers ERROR at once.
//
// Thread safety: volume operations may be called from any thread; the
// channel list is fixed at construction and every request's state lives in
// its channel. The channel-up flags are touched only by status tasks on the
// volume's own serial task group. connect and closeChannels belong to the
// owner. Destroy the volume from a thread that is not one of its channels'
// or its group's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/zrremotevolumebase.h"

class ZrChannelHost;
class ZrLogger;
class ZrLoginHandler;
class ZrPodManager;
class ZrTaskGroup;
class ZrVolumeManager;
class ZrVolumeRelayClient;
class ZrWorkspaceIdRepository;

class ZrRemoteVolume : public ZrRemoteVolumeBase {
 public:
  // The exit code with which the process ends when the service is refused.
  static constexpr int kRefusedServiceExitCode = 1;
  // The blocking bucket change id's wait.
  static constexpr std::chrono::milliseconds kBucketChidLimit{15'000};
  // Every other blocking wait (record and counter operations, query
  // execution and counts, getObjectWithTest): generous, but bounded.
  static constexpr std::chrono::milliseconds kBlockingLimit{300'000};

  struct Options {
    // The channels' host (connection manager); null: the installed one.
    ZrChannelHost* channelHost = nullptr;
    // Resolves the pod's address; null: the process's pod manager.
    ZrPodManager* podManager = nullptr;
    // The session of getObjectWithTest routes through it; null: the
    // process's volume manager.
    ZrVolumeManager* volumeManager = nullptr;
    // The workspace id of removals; null: the process's repository.
    ZrWorkspaceIdRepository* workspaceIds = nullptr;
    std::chrono::milliseconds bucketChidLimit = kBucketChidLimit;
    std::chrono::milliseconds blockingLimit = kBlockingLimit;
    // Told when every channel is up, and when the first one goes down;
    // null: the platform monitor agent's remote volume gauge.
    std::function<void(const std::wstring& host, uint16_t port, bool up)> reportDependency;
    // Ends the process after a refused service; null: ends it at once with
    // the code. A hook that returns leaves the process running.
    std::function<void(int exitCode)> endProcess;
  };

  // A channel count below 1 is taken as 1 (logged).
  explicit ZrRemoteVolume(int32_t channelCount);
  ZrRemoteVolume(int32_t channelCount, Options options);
  // Destroys the channels (closing them), then the task group.
  ~ZrRemoteVolume() override;

  // ---- Own operations ----
  // Starts the task group, resolves the end point through the pod manager
  // (an unknown pod throws ZrConfigElementException) and connects every
  // channel with the two flags. Returns at once; channels open later.
  void connect(bool autoReconnect, bool shared) override;
  // Sets the login handler the channels connect with (null: the process's).
  void setLoginHandler(ZrLoginHandler* handler) { m_loginHandler = handler; }
  // Closes every channel and its connection; the channels stay and may be
  // connected again.
  void closeChannels();
  // The channel a session key uses.
  ZrVolumeRelayClient& channelFor(uint32_t sessionKey) const;
  ZrVolumeRelayClient& getChannel(size_t index) const { return *m_channels.at(index); }
  const Options& getOptions() const { return m_options; }
  ZrTaskGroup* getTaskGroup() const { return m_taskGroup.get(); }
  // Whether the service was refused (wrong schema or volume).
  bool isRefused() const { return m_refused.load(std::memory_order_acquire); }

  // ---- Reached from the channels ----
  // A channel opened (up) or lost its connection (down): queued as a status
  // task on the volume's group.
  void scheduleChannelStatus(ZrVolumeRelayClient& channel, bool up);
  // The status task's work (on the volume's group only).
  void channelUp(ZrVolumeRelayClient& channel);
  void channelDown(ZrVolumeRelayClient& channel);
  // The service is not the one this volume may use (reason logged by the
  // caller): refuses every later operation at once, then closes the
  // channels and ends the process on the volume's group.
  void refuseService(const std::wstring& reason);

  // ---- ZrVolume ----
  void close() override;
  int32_t reserveDsId(const ZrAuthToken& token, const uint32_t& bucketId, ZrDsId& out) override;
  int32_t getRecord(const ZrAuthToken& token, const ZrDsId& path, std::unique_ptr<ZrRecord>& out) override;
  void getRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener) override;
  int32_t removeRecord(const ZrAuthToken& token, const ZrDsId& path, uint32_t flags, uint32_t deletionFlags) override;
  void removeRecord(const ZrAuthToken& token, const ZrDsId& path, ZrDatastoreResponseListener* listener, uint32_t flags,
                    uint32_t deletionFlags) override;
  int32_t saveRecord(const ZrAuthToken& token, ZrRecord& record, uint32_t flags) override;
  void saveRecord(const ZrAuthToken& token, ZrRecord& record, ZrDatastoreResponseListener* listener,
                  uint32_t flags) override;
  int32_t incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                      std::unique_ptr<ZrDatastoreCounter>& out) override;
  void incrCounter(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t increment,
                   ZrDatastoreResponseListener* listener) override;
  int32_t incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                             int64_t increment, std::unique_ptr<ZrDatastoreCounter>& out) override;
  void incrCounterIfEqual(const ZrAuthToken& token, const ZrDsId& path, int64_t initialValue, int64_t ifEqualValue,
                          int64_t increment, ZrDatastoreResponseListener* listener) override;
  void cancelRequest(ZrDatastoreResponseListener* listener) override;
  int64_t getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId) override;
  void getBucketChangeId(const ZrAuthToken& token, uint32_t bucketId, ZrDatastoreResponseListener* listener) override;
  int32_t getObjectWithTest(const ZrAuthToken& token, const ZrObjectType& type, ZrTestOp* test, const ZrDsId& path,
                            std::unique_ptr<ZrDatastoreObject>& out) override;
  int32_t getQueryResultCount(const ZrAuthToken& token, ZrQuery* query, uint32_t* count) override;
  int32_t executeQuery(const ZrAuthToken& token, ZrQuery* query) override;
  int32_t executeQueryAsync(const ZrAuthToken& token, ZrQuery* query) override;
  int32_t openQuery(const ZrAuthToken& token, ZrQuery* query) override;
  int32_t closeQuery(const ZrAuthToken& token, ZrQuery* query) override;
  int32_t stopQuery(const ZrAuthToken& token, ZrQuery* query) override;
  int32_t executeFileFolderSearch(ZrSearchQuery& request) override;
  int32_t executeUserSearch(ZrSearchUserQuery& request) override;

 private:
  void reportDependency(bool up);

  ZrLogger* const m_log;
  ZrLogger* const m_perfLog;
  const Options m_options;
  ZrLoginHandler* m_loginHandler = nullptr;
  std::unique_ptr<ZrTaskGroup> m_taskGroup;
  // Fixed after construction.
  std::vector<std::unique_ptr<ZrVolumeRelayClient>> m_channels;
  // One flag per channel; touched only on the volume's serial group.
  std::vector<bool> m_channelUp;
  std::atomic<bool> m_refused{false};
};
