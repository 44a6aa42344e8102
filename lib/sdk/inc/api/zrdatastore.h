#pragma once
// ZR::ZrDatastore: the client's own facade over its datastore, which brings the
// core up in open and turns login outcomes into connection status codes. Only
// the client calls it (the host never does): configuration on the host's
// thread before start, open on the client's connect thread.

#include <cstdint>

#include "api/zrversion.h"

namespace ZR {

class ZrAuthHandler;
class ZrConnectionListener;
class ZrSessionListener;
class ZrSyncErrorListener;

class ZrDatastore {
 public:
  ZrDatastore() = default;
  ZrDatastore(const ZrDatastore&) = default;
  ZrDatastore& operator=(const ZrDatastore&) = default;
  virtual ~ZrDatastore() = default;

  virtual void addSessionListener(ZrSessionListener* listener) = 0;
  virtual void addConnectionListener(ZrConnectionListener* listener) = 0;
  virtual void setSyncErrorListener(ZrSyncErrorListener* listener) = 0;
  virtual void setCacheDatabaseKind(int kind) = 0;
  virtual void setManualSync() = 0;
  virtual void startManualSync() = 0;
  virtual void stopSync() = 0;
  virtual void setSsl(uint8_t ssl, const wchar_t* caFile) = 0;
  virtual void setThrottlePercent(int percent) = 0;
  virtual void setThrottleEnabled(bool enabled) = 0;
  virtual void enableDifferentialSync() = 0;
  virtual void setAutoUpdate(const wchar_t* url, int periodSeconds, int delaySeconds) = 0;
  virtual void setStartDelay(int seconds) = 0;
  virtual void clearProxy() = 0;
  virtual void setProxy(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password,
                        const wchar_t* domain) = 0;
  virtual void open(const wchar_t* dataDir, const wchar_t* host, int port, bool ssl, const wchar_t* clientName,
                    ZrVersion version, const wchar_t* osName, const wchar_t* publicBucket,
                    ZrAuthHandler* authHandler) = 0;
  virtual void shutdown() = 0;
};

}  // namespace ZR
