#pragma once
// ZR::ZrModule: a unit of the library's features that the client starts with
// every new session and stops when the session ends.

namespace ZR {

class ZrSession;

class ZrModule {
 public:
  // The result of start and stop.
  enum ZrModuleStatus {
    kModuleOk = 0,
    // The session is not the library's own or its policy is not a task policy.
    kModuleRefused = 1,
  };

  ZrModule() = default;
  ZrModule(const ZrModule&) = default;
  ZrModule& operator=(const ZrModule&) = default;
  virtual ~ZrModule() = default;

  virtual ZrModuleStatus start(ZrSession* session) = 0;
  virtual ZrModuleStatus stop() = 0;
  virtual bool isReady() = 0;
};

}  // namespace ZR
