#pragma once
// ZrStorageConfig: builds the storage layer from the configuration. Each
// delivery of the configuration sets the storage manager's agent text (the
// "agent" element's "name") and, when a "storage" element is present,
// clears the registered providers and registers one per "provider" child in
// document order (an "exceptions" attribute of older configurations is read
// past: storage failures are always thrown):
//
//   <storage>
//     <provider type="local">
//       <path>/srv/data</path>            one file server each ("${Name}"
//                                         property references substituted)
//       <limit utilization="90"/>         percent of a server's volume, 1-100
//       <print path="/srv/print"/>        the print path, not empty
//     </provider>
//     <provider type="pellucrow-storage-service"
//               connectors="5"             pool size, clamped to 5-1000
//               ca_file="/etc/ca.pem"      trusted CAs (else libcurl's store)
//               plain_http="false">        true allows http URLs and keys
//       <class name="basic-file" href="https://store.example/class/basic"/>
//     </provider>
//   </storage>
//
// A configuration without "storage" leaves the providers as they are. A
// provider of another type, a limit of 0 or above 100 and an empty print
// path throw ZrConfigElementException; providers registered before the bad
// one stay. A storage class whose href is not a URL is logged and skipped;
// of two classes with one name the first stays. The storage-service
// provider speaks https with verified certificates unless "plain_http" is
// true; its transfers go through the HTTP URL device, whose own CA file and
// plain http rule come from the "http_url_device" element. Lines go to
// "datastore.storage.config".
//
// Thread safety: configure runs on the thread that delivers the
// configuration and keeps no state; the storage manager's registry lock
// orders the clearing and the registrations against storage operations.

#include <cstdint>
#include <string>

#include "config/zrconfiglistener.h"
#include "config/zrvalidator.h"

class ZrStorageManager;

class ZrStorageConfig : public ZrConfigListener, public ZrValidatorFactory {
 public:
  static constexpr wchar_t kComponentName[] = L"ZrStorageConfig";
  static constexpr wchar_t kLocalType[] = L"local";
  static constexpr wchar_t kStorageServiceType[] = L"pellucrow-storage-service";
  static constexpr uint32_t kDefaultUtilization = 90;  // percent
  static constexpr uint32_t kMaxUtilization = 100;     // percent

  // The process's listener over the process's storage manager, created (and
  // registered for configuration) on first use; never destroyed.
  static ZrStorageConfig* instance();

  // A listener of its own over manager (tests); registered for
  // configuration when asked.
  ZrStorageConfig(ZrStorageManager& manager, bool registerWithConfig);
  ZrStorageConfig(const ZrStorageConfig&) = delete;
  ZrStorageConfig& operator=(const ZrStorageConfig&) = delete;
  ~ZrStorageConfig() override;

  void configure(ZrConfigElement* root) override;

 private:
  void addLocalProvider(ZrConfigElement& element);
  void addStorageServiceProvider(ZrConfigElement& element, const std::string& agentName);

  ZrStorageManager& m_manager;
};
