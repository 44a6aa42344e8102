#pragma once
// ZR::ZrClient: the host's handle on the whole core. The host gives it its
// modules, handlers and listeners, configures the server, the data directory
// and the connection, and calls start, which opens the local replica and
// connects on the client's own thread; the session then arrives through the
// session listener on the notification policy's thread.
//
// Texts are UTF-16 wide strings; a "new copy" is an array made with new[] that
// the caller frees with delete[]. Configuration calls are made on the host's
// thread before start.

#include <cstdint>

#include "api/zrversion.h"

namespace ZR {

class ZrAuthHandler;
class ZrConnectionListener;
class ZrModule;
class ZrSessionListener;
class ZrStatusListener;
class ZrSyncErrorListener;
class ZrUpdateHandler;
class ZrVolumeMigrationProgressListener;

class ZrClient {
 public:
  ZrClient() = default;
  ZrClient(const ZrClient&) = default;
  ZrClient& operator=(const ZrClient&) = default;
  virtual ~ZrClient() = default;

  // 0 started, 1 no authentication handler, 2 no server host or port, 3 no
  // data directory.
  virtual int start() = 0;
  // Always 0.
  virtual int checkpointDatabases() = 0;
  // The module is not owned; it is started with every new session.
  virtual void addModule(ZrModule* module) = 0;
  virtual ZrVersion getVersion() = 0;
  // New copy of the full version text.
  virtual wchar_t* getVersionString() = 0;
  virtual int getLogLevel() = 0;
  virtual void log(int level, const wchar_t* text) = 0;
  // New copy of the logged-in user's name.
  virtual wchar_t* getUserName() = 0;
  virtual void setAuthHandler(ZrAuthHandler* handler) = 0;
  virtual void setUpdateHandler(ZrUpdateHandler* handler) = 0;
  virtual void setUpdatePromptResult(bool accepted) = 0;
  virtual void setSessionListener(ZrSessionListener* listener) = 0;
  virtual void addConnectionListener(ZrConnectionListener* listener) = 0;
  virtual void setSyncErrorListener(ZrSyncErrorListener* listener) = 0;
  virtual void setStatusListener(ZrStatusListener* listener) = 0;
  virtual void setSsl(bool ssl, const wchar_t* caFile) = 0;
  virtual void setThrottlePercent(int percent) = 0;
  virtual void enableDifferentialSync() = 0;
  virtual void setThrottleEnabled(bool enabled) = 0;
  virtual void setAutoUpdate(const wchar_t* url, int intervalSeconds, int delaySeconds) = 0;
  virtual void setStartDelay(int seconds) = 0;
  virtual void clearProxy() = 0;
  virtual void setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                        const wchar_t* domain) = 0;
  // On true *host is a new copy.
  virtual bool detectSystemProxy(wchar_t** host, int* port) = 0;
  virtual void setServer(const wchar_t* host, int port, bool ssl, const wchar_t* clientName, int major, int minor,
                         const wchar_t* osName, const wchar_t* publicBucket) = 0;
  virtual void setDataDirectory(const wchar_t* path) = 0;
  // 0 file, 1 memory.
  virtual void setCacheDatabaseKind(int kind) = 0;
  virtual void setManualSync() = 0;
  virtual void startManualSync() = 0;
  virtual void stopSync() = 0;
  virtual void setCacheSizes(int64_t smallSize, int64_t largeSize, int64_t mappedSize) = 0;
  virtual void setVolumeMigrationProgressListener(ZrVolumeMigrationProgressListener* listener) = 0;
  virtual void removeVolumeMigrationProgressListener() = 0;
};

}  // namespace ZR
