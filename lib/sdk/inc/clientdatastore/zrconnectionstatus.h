#pragma once
// The client's connection status codes, which the datastore reports to
// every connection listener (ZR::ZrConnectionListener::connectionStatusChanged)
// and the host turns into its own states and messages: 0 connected,
// 1 disconnected, 2 credentials asked for, 100 to 115 errors.

namespace ZRIMPL {

struct ZrConnectionStatus {
  static constexpr int kConnected = 0;
  static constexpr int kDisconnected = 1;
  static constexpr int kAuthenticationRequired = 2;
  // The service cannot be reached although the network works directly.
  static constexpr int kServiceUnreachable = 100;
  static constexpr int kAuthenticationFailed = 102;
  static constexpr int kUpgradeRequired = 103;
  // A missing server or data directory, a configuration file that did not
  // parse, an unknown cache database kind.
  static constexpr int kConfigurationError = 104;
  static constexpr int kAddressUnverified = 105;
  static constexpr int kProtocolUnsupported = 106;
  static constexpr int kNoNetwork = 107;
  static constexpr int kProxyError = 108;
  static constexpr int kConnectionLost = 109;
  static constexpr int kSyncEngineDatabaseFailed = 110;
  static constexpr int kAccountDisabled = 111;
  static constexpr int kMetadataMismatch = 112;
  static constexpr int kDataWiped = 114;
  static constexpr int kUserChanged = 115;
  // No report.
  static constexpr int kNone = -1;
};

}  // namespace ZRIMPL
