#pragma once
// ZRIMPL::ZrVolumeIdBootstrap: where a new replica ("lvol.db" made by the
// datastore's open) gets its volume id from the service. The open runs
// before the process's connection manager and reactor start, so the
// bootstrap has its own: a connection manager on a reactor thread of its
// own, trusting the client's CA file, whose volume bootstrap channel logs in
// through the login manager (the datastore's credentials) on a connection
// of its own. Everything it made is gone when it is destroyed.
//
// A Gate, shared by the datastore and the bootstrap the volume makes, ends
// a request under way (and any later one) with 0, so that a client deleted
// while its open waits for the service is not held up by it.
//
// Thread safety: requestVolumeId and destruction on the opening thread;
// Gate::cancel from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include "localvolume/zrvolumeidsource.h"
#include "net/zrserveraddress.h"
#include "platform/zrmutex.h"
#include "platform/zrthreadannotations.h"

class ZrConnectionManager;
class ZrVolumeBootstrapChannel;

namespace ZRIMPL {

class ZrVolumeIdBootstrap : public ZrVolumeIdSource {
 public:
  class Gate {
   public:
    // Ends the request under way with 0, and every later one at once.
    void cancel() ZR_EXCLUDES(m_lock);
    bool cancelled() ZR_EXCLUDES(m_lock);

   private:
    friend class ZrVolumeIdBootstrap;
    // False when cancelled already (the channel is not kept then).
    bool attach(ZrVolumeBootstrapChannel* channel) ZR_EXCLUDES(m_lock);
    void detach() ZR_EXCLUDES(m_lock);

    ZrMutex m_lock;
    bool m_cancelled ZR_GUARDED_BY(m_lock) = false;
    ZrVolumeBootstrapChannel* m_channel ZR_GUARDED_BY(m_lock) = nullptr;
  };

  struct Settings {
    ZrServerAddress service;
    // As the client's setSsl gave them (nothing configured: the defaults).
    bool tlsConfigured = false;
    uint8_t tls = 0;
    std::wstring caFile;
  };

  ZrVolumeIdBootstrap(const Settings& settings, std::shared_ptr<Gate> gate);
  // Stops the connections and waits until they are gone, then the reactor.
  ~ZrVolumeIdBootstrap() override;
  ZrVolumeIdBootstrap(const ZrVolumeIdBootstrap&) = delete;
  ZrVolumeIdBootstrap& operator=(const ZrVolumeIdBootstrap&) = delete;

  // The service's new volume id; 0 when cancelled.
  int32_t requestVolumeId() override;

 private:
  class Reactor;

  const Settings m_settings;
  const std::shared_ptr<Gate> m_gate;
  std::unique_ptr<Reactor> m_reactor;
  std::unique_ptr<ZrConnectionManager> m_connections;
  std::unique_ptr<ZrVolumeBootstrapChannel> m_channel;
};

}  // namespace ZRIMPL
