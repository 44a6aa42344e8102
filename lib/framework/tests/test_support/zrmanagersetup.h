#pragma once
// Steps that tests (and benchmarks) repeat when they put a connection
// manager or the protocol manager to work on 127.0.0.1. Call them from the
// thread that sets the manager up, before it serves connections.

#include <ace/INET_Addr.h>

#include <string>

#include "handshake/zrcapability.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrprotocolmanager.h"
#include "test_support/zrtestcerts.h"
#include "text/zrunicode.h"

namespace zrtest {

// Trusts the test CA and presents the localhost certificate.
inline void loadTestCertificates(ZrConnectionManager& manager, const TestCerts& certs) {
  manager.loadTrustedCertificates(zr::fromNarrow(certs.ca.cert));
  manager.loadCertificate(zr::fromNarrow(certs.localhost.cert), zr::fromNarrow(certs.localhost.key));
}

// Listens on free ports of 127.0.0.1, plain and TLS (the TLS listener opens
// only beside a plain one), and starts the manager and its listeners.
inline void listenOnLoopback(ZrConnectionManager& manager) {
  const ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  manager.setListenAddress(any, false);
  manager.setListenAddress(any, true);
  manager.start();
  manager.startListening();
}

// Starts the protocol manager as the given agent (version 3.1, announced as
// a capability) accepting peers' message channels.
inline void startProtocolAsAgent(const std::wstring& agent) {
  ZrProtocolManager* protocol = ZrProtocolManager::instance();
  protocol->start();
  protocol->setAgentName(agent);
  protocol->setAgentVersion(3, 1);
  protocol->addCapability(ZrCapability(ZrProtocolManager::kAgentCapabilityKey, agent, ZrVersion(3, 1, 0, 0, 0)));
  protocol->allowPeerChannelType(L"ZrMessageChannel");
}

}  // namespace zrtest
