#pragma once
// FileChannelPair: the two ends of a file channel over a real connection on
// 127.0.0.1, for end-to-end tests of downloads, uploads and serving. A
// login server (one user, kPairUser with id kPairUserId) accepts the
// connection and lets the peer ask for "ZrFileChannel" channels; the
// client end is a ZrFileChannel of the client kind that logs on first.
//
// The two ends share no records and no stored files: each has its own local
// volume on memory (the service's mounted at "/" in the volume manager,
// which its channel's session reads; the client's bound to the client
// channel with setVolume) and its own storage manager with a local provider
// over its own folder under a temporary directory. A stored-file reader and
// sizer that ask the client's manager and then the service's
// (ChainedStoredFiles) are installed while the pair lives, so either end
// can send file replies.
//
// connect() may be called again after dropConnection(): a new client
// channel on a new connection, with the same volumes and stored files, as a
// client that reconnects.
//
// Thread safety: driven from the test's thread; the channels work on their
// connection's reactor thread and their task groups.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "localvolume/zrlocalvolumetestsupport.h"
#include "protocol/zrconnection.h"
#include "storageprovider/zrstoragemanager.h"
#include "test_support/zrchainedstoredfiles.h"
#include "test_support/zrtempdir.h"
#include "test_support/zrvolumerig.h"

class ZrFileChannel;
class ZrLocalVolume;

namespace zrtest {

class LoginServer;
class ScriptedLogins;
class TestAuthBackend;

inline constexpr wchar_t kPairUser[] = L"alice";
inline constexpr wchar_t kPairPassword[] = L"correct horse";
inline constexpr int32_t kPairUserId = kRigUserId;

class FileChannelPair {
 public:
  // Makes the volumes, storage managers and the login server; connects
  // nothing yet.
  FileChannelPair();
  ~FileChannelPair();
  FileChannelPair(const FileChannelPair&) = delete;
  FileChannelPair& operator=(const FileChannelPair&) = delete;

  // A new client channel on a new logged-in connection; waits (bounded)
  // until both ends are open and gives the service end its storage
  // manager. False (with a failed expectation) when it did not open. Plain
  // TCP unless tls.
  bool connect(bool tls = false);
  // Closes the client's connection without retry, as a network failure
  // would; both channels see it closed. Returns once both ends of the
  // connection are torn down.
  void dropConnection();

  ZrFileChannel& client() { return *m_client; }
  // The service end of the current connection; null before connect.
  ZrFileChannel* service() { return m_service; }

  ZrLocalVolume& clientVolume() { return *m_clientRig.volume; }
  ZrLocalVolume& serviceVolume() { return *m_serviceRig.volume; }
  ZrStorageManager& clientStorage() { return m_clientStorage; }
  ZrStorageManager& serviceStorage() { return m_serviceStorage; }
  // The folders the local providers store under.
  std::wstring clientFolder() const;
  std::wstring serviceFolder() const;

  // The offsets of the stored files the connections opened for file
  // replies, in order.
  std::vector<int64_t> fileReplyOffsets() { return m_storedFiles.readOffsets(); }
  // From now on a file reply's read fails once it has read this many bytes
  // (negative: no limit), so its connection closes mid-transfer, as a
  // network failure would close it.
  void failReadsAfter(int64_t bytes) { m_storedFiles.failReadsAfter(bytes); }

 private:
  void closeClient();

  TempDir m_dir;
  zrlocalvolumetest::VolumeRig m_clientRig;
  zrlocalvolumetest::VolumeRig m_serviceRig;
  ZrStorageManager m_clientStorage;
  ZrStorageManager m_serviceStorage;
  ChainedStoredFiles m_storedFiles{m_clientStorage, m_serviceStorage};
  std::unique_ptr<TestAuthBackend> m_backend;
  std::unique_ptr<LoginServer> m_server;
  std::unique_ptr<ScriptedLogins> m_logins;
  std::unique_ptr<ZrFileChannel> m_client;
  ZrFileChannel* m_service = nullptr;
  ZrConnectionRef m_connection;
};

}  // namespace zrtest
