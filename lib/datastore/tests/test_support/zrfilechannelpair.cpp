#include "test_support/zrfilechannelpair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "filechannel/zrfilechannel.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "message/zrmessageobjecttypes.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "session/zrvolumemanager.h"
#include "storage/zrstorageexception.h"
#include "storageprovider/zrlocalstorageprovider.h"
#include "storageprovider/zrurlstoragetxn.h"
#include "task/zrthreadtaskmanager.h"
#include "test_support/zrloginfixture.h"
#include "test_support/zrtestauthbackend.h"
#include "test_support/zrwaituntil.h"
#include "util/zrpath.h"

namespace zrtest {

namespace {

constexpr wchar_t kPairAgent[] = L"desktop";
constexpr uint32_t kClientVolumeId = 21;
constexpr uint32_t kServiceVolumeId = 7;

void addLocalProvider(ZrStorageManager& manager, const std::wstring& folder) {
  auto local = std::make_unique<ZrLocalStorageProvider>();
  local->addFileServer(ZrPath(folder));
  manager.registerProvider(std::move(local));
}

int32_t readFrom(ZrStorageManager& manager, const std::wstring& key, int64_t offset,
                 std::unique_ptr<ZrStorageTxn>& txn) {
  std::unique_ptr<ZrURLStorageTxn> read;
  int32_t status = ZrStorageException::kUnusableKey;
  try {
    status = manager.createReadTxn(key, offset, read);
  } catch (const ZrStorageException& e) {
    status = e.getStatus();
  }
  if (status == 0) txn = std::move(read);
  return status;
}

// A read transaction that fails once it has read its limit.
class LimitedTxn : public ZrStorageTxn {
 public:
  LimitedTxn(std::unique_ptr<ZrStorageTxn> txn, int64_t limit) : m_txn(std::move(txn)), m_left(limit) {}
  int64_t getSize() override { return m_txn->getSize(); }
  int64_t read(ZrBufPosition& to, size_t n) override {
    if (m_left <= 0) return -1;
    const int64_t got = m_txn->read(to, std::min<size_t>(n, static_cast<size_t>(m_left)));
    if (got > 0) m_left -= got;
    return got;
  }

 private:
  std::unique_ptr<ZrStorageTxn> m_txn;
  int64_t m_left;
};

}  // namespace

int32_t FileChannelPair::RoutingReader::createReadTxn(const std::wstring& key, int64_t offset,
                                                      std::unique_ptr<ZrStorageTxn>& txn) {
  {
    std::lock_guard<std::mutex> lock(m_offsetsLock);
    m_offsets.push_back(offset);
  }
  int32_t status = readFrom(m_first, key, offset, txn);
  if (status != 0) status = readFrom(m_second, key, offset, txn);
  const int64_t limit = m_limit.load();
  if (status == 0 && limit >= 0) txn = std::make_unique<LimitedTxn>(std::move(txn), limit);
  return status;
}

int32_t FileChannelPair::RoutingReader::getStoredFileSize(const std::wstring& key, int64_t& size) {
  const int32_t status = m_first.size(key, size);
  if (status == 0) return status;
  return m_second.size(key, size);
}

void FileChannelPair::RoutingReader::throwStorageError(int32_t status, const std::wstring& text) {
  throw ZrStorageException(status, text);
}

std::vector<int64_t> FileChannelPair::RoutingReader::offsets() {
  std::lock_guard<std::mutex> lock(m_offsetsLock);
  return m_offsets;
}

FileChannelPair::FileChannelPair() {
  prepareTypes();
  zrRegisterMessageObjectTypes();
  ZrThreadTaskManager::getDefault()->start();
  zrlocalvolumetest::MemStore store;
  zrlocalvolumetest::openSeeded(m_clientRig, store, kClientVolumeId, false, {});
  zrlocalvolumetest::openSeeded(m_serviceRig, store, kServiceVolumeId, true, {});
  ZrVolumeManager::instance()->mountVolume(ZrDsId(L"/"), m_serviceRig.volume.get());
  addLocalProvider(m_clientStorage, clientFolder());
  addLocalProvider(m_serviceStorage, serviceFolder());
  m_previousReader = ZrStoredFileReader::install(&m_reader);
  m_previousSizer = ZrStoredFileSizer::install(&m_reader);

  m_backend = std::make_unique<TestAuthBackend>(kPairUser, kPairUserId, kPairPassword);
  m_server = std::make_unique<LoginServer>(m_backend.get(), kPairAgent);
  EXPECT_TRUE(m_server->listening());
  ZrProtocolManager::instance()->allowPeerChannelType(L"ZrFileChannel");
  ZrConnectionManager::ProtocolHooks hooks;
  hooks.startProtocolChannel = [this](ZrConnection* connection, bool outgoing) {
    if (!outgoing) {
      std::lock_guard<std::mutex> lock(m_incomingLock);
      m_incoming.push_back(ZrConnectionRef(connection));
    }
    connection->getProtoChannel()->start(connection, outgoing);
  };
  m_server->manager().setProtocolHooks(std::move(hooks));
}

FileChannelPair::~FileChannelPair() {
  closeClient();
  m_server.reset();
  ZrStoredFileReader::install(m_previousReader);
  ZrStoredFileSizer::install(m_previousSizer);
  ZrVolumeManager::instance()->stop();
  m_clientRig.volume.reset();
  m_serviceRig.volume.reset();
}

std::wstring FileChannelPair::clientFolder() const { return m_dir.wpath("client"); }

std::wstring FileChannelPair::serviceFolder() const { return m_dir.wpath("service"); }

bool FileChannelPair::connect(bool tls) {
  closeClient();
  m_client = std::make_unique<ZrFileChannel>(ZrFileChannel::End::kClient);
  m_client->setVolume(m_clientRig.volume.get());
  m_client->setStorageManager(&m_clientStorage);
  m_logins = std::make_unique<ScriptedLogins>();
  m_logins->add(kPairUser, kPairPassword);
  m_server->connect(*m_client, tls, m_logins.get());
  if (!waitUntil([this] { return m_client->getState() == ZrMessageChannel::CHANSTATE_OPEN; })) {
    ADD_FAILURE() << "the client end did not open";
    return false;
  }
  // The service end is the channel of the same id on the server's side of
  // the connection.
  const int32_t id = m_client->getChannelID();
  const bool found = waitUntil([this, id] {
    std::vector<ZrConnectionRef> incoming;
    {
      std::lock_guard<std::mutex> lock(m_incomingLock);
      for (ZrConnectionRef& connection : m_incoming) incoming.push_back(ZrConnectionRef(connection.get()));
    }
    for (ZrConnectionRef& connection : incoming) {
      ZrRecursiveMutexLock table(connection->channelTableLock());
      auto* service = dynamic_cast<ZrFileChannel*>(connection->findChannel(id));
      if (service != nullptr && service->getState() == ZrMessageChannel::CHANSTATE_OPEN) {
        service->setStorageManager(&m_serviceStorage);
        m_service = service;
        return true;
      }
    }
    return false;
  });
  if (!found) ADD_FAILURE() << "the service end did not open";
  m_connection = m_client->getConnection();
  return found;
}

void FileChannelPair::dropConnection() {
  m_service = nullptr;
  if (m_connection) m_connection->closeWithoutRetry();
  m_connection = ZrConnectionRef();
}

void FileChannelPair::closeClient() {
  m_service = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_incomingLock);
    m_incoming.clear();
  }
  if (m_client) m_client->close(nullptr, true);
  if (m_connection) m_connection->closeWithoutRetry();
  m_connection = ZrConnectionRef();
  m_client.reset();
}

}  // namespace zrtest
