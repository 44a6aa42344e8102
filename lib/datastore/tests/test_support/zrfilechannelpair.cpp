#include "test_support/zrfilechannelpair.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "filechannel/zrfilechannel.h"
#include "localvolume/zrlocalvolume.h"
#include "localvolume/zrlocalvolumetestsupport.h"
#include "message/zrmessageobjecttypes.h"
#include "platform/zrmutex.h"
#include "session/zrvolumemanager.h"
#include "storageprovider/zrlocalstorageprovider.h"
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

}  // namespace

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
  m_storedFiles.install();

  m_backend = std::make_unique<TestAuthBackend>(kPairUser, kPairUserId, kPairPassword);
  m_server = std::make_unique<LoginServer>(m_backend.get(), kPairAgent);
  EXPECT_TRUE(m_server->listening());
  m_server->keepIncoming(L"ZrFileChannel");
}

FileChannelPair::~FileChannelPair() {
  closeClient();
  m_server.reset();
  m_storedFiles.uninstall();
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
    for (ZrConnectionRef& connection : m_server->incoming()) {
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
  // Both ends are torn down before the next connect: a channel attached to
  // a shared connection that is closing but not yet torn down would close
  // with it instead of opening.
  if (!waitUntil(
          [this] { return m_server->manager().sharedCount() == 0 && m_server->manager().unsharedCount() == 0; })) {
    ADD_FAILURE() << "the dropped connection was not torn down";
  }
}

void FileChannelPair::closeClient() {
  m_service = nullptr;
  // The connections of earlier clients are no longer looked in.
  m_server->takeIncoming();
  if (m_client) m_client->close(nullptr, true);
  if (m_connection) m_connection->closeWithoutRetry();
  m_connection = ZrConnectionRef();
  m_client.reset();
}

}  // namespace zrtest
