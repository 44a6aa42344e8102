// The relay server against its limits, over TLS on 127.0.0.1. The relay
// server runs in a process of its own (this binary, started again to run
// BM_RelayServerProcess alone), as a server does: a relay server channel per
// client connection, serving a server volume on a memory database that
// holds kRecords records, with its own reactor thread and pools; the
// clients run here on a connection manager with a reactor thread of its
// own, every channel on a TLS connection of its own, logged in as the
// bucket's owner. Connections, logins and handshakes are made before the
// timed blocks. Within each row the parts are measured side by side: blocks
// of round trips alternate between them (each goes first in turn), so all
// see the same machine load.
//
// - BM_RelayGetRecord/N: N client threads each make kRoundTripsPerBlock
//   lock-step round trips (request, wait for the answer, next request) on
//   a channel of their own, in three parts:
//   - relay: "GetObject" requests to the relay server, cycling through the
//     records;
//   - echo: the same requests to a channel of the server process that
//     answers them at once on its reactor thread with a record of the same
//     size (the protocol's own floor for this exchange: the relay adds its
//     request pool, session and volume to it);
//   - bare: N bare OpenSSL pairs (TLS 1.3, the suite two OpenSSL 3 peers
//     negotiate) over TCP pairs, a server thread each, moving the same
//     bytes: a request of the relay request's wire size answered by a
//     reply of the relay answer's wire size.
//   Counters: the three rates, "relay_over_bare" (goal: at least 0.5),
//   "relay_over_echo", "echo_over_bare", and this (client) process's CPU
//   time per round trip.
// - BM_RelaySave/N: N relay channels make lock-step "SaveObject" round
//   trips (records of the same size as the reads) against N threads saving
//   the same records directly on a volume like the server's in this
//   process (blocking saves with the owner's token). Counters
//   "relay_saves/s", "direct_saves/s" and "relay_over_direct" (goal: at
//   least 0.7).
//
// The service process, the client endpoint, the relay channels and their
// saves, the bare pairs and the side by side blocks are the rig
// zrrelaybenchrig.h shares with the remote volume and metadata sync
// benchmarks. Report the medians over --benchmark_repetitions=3 or more.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dsid/zrdsid.h"
#include "message/zrmessage.h"
#include "message/zrmessageheader.h"
#include "net/zrserveraddress.h"
#include "object/zrobject.h"
#include "object/zrobjectfactory.h"
#include "protocol/zrconnection.h"
#include "protocol/zrconnectionmanager.h"
#include "protocol/zrmessagechannel.h"
#include "protocol/zrmessagehandler.h"
#include "protocol/zrprotochannel.h"
#include "protocol/zrprotocolmanager.h"
#include "record/zrrecord.h"
#include "relay/zrdatastoremsg.h"
#include "relay/zrpathmsg.h"
#include "relay/zrrelaymessagetypes.h"
#include "relayserver/zrvolumerelayserver.h"
#include "volume/zrvolume.h"
#include "zrrelaybenchrig.h"

namespace relay_bench {
namespace {

using zrrelaybench::BareTlsFloor;
using zrrelaybench::BenchVolume;
using zrrelaybench::BlockCost;
using zrrelaybench::die;
using zrrelaybench::kAnswerLimit;
using zrrelaybench::onThreads;
using zrrelaybench::ownerToken;
using zrrelaybench::RelayChannel;
using zrrelaybench::relaySaves;
using zrrelaybench::runSideBySide;

constexpr int kRecords = 1000;
constexpr int kRoundTripsPerBlock = 300;
constexpr wchar_t kAgent[] = L"relaybench";
// The row the service process runs.
constexpr char kServiceRow[] = "BM_RelayServerProcess";

// The requests cycle through the service's records.
ZrDsId cycledPath(int n) { return zrrelaybench::recordPath(n % kRecords); }
ZrRecord cycledRecord(int n) { return zrrelaybench::recordAt(n % kRecords); }

// The protocol's floor for the same exchange: a channel type of the server
// process ("RelayBenchEcho") that answers "GetObject" at once on the
// server's reactor thread with a record of the relay answer's size, with
// no pool, session or volume in between.
constexpr wchar_t kEchoType[] = L"RelayBenchEcho";

class EchoServerChannel : public ZrMessageChannel {
 public:
  EchoServerChannel() : m_handler(this) { registerRequestHandler(&m_handler); }
  ~EchoServerChannel() override { removeRequestHandler(&m_handler); }
  EchoServerChannel(const EchoServerChannel&) = delete;
  EchoServerChannel& operator=(const EchoServerChannel&) = delete;

 private:
  class Handler : public ZrRequestHandlerT<ZrMessageChannel, ZrPathMsg> {
   public:
    explicit Handler(ZrMessageChannel* channel) : ZrRequestHandlerT(zr_relay::kGetObject, channel) {}
    void handleRecord(const ZrMessageHeader& header, std::unique_ptr<ZrPathMsg>, ZrConnection* connection) override {
      ZrDatastoreMsg body(std::make_unique<ZrRecord>(cycledRecord(0)), 0, 0, 0);
      getChannel()->sendMessage(
          std::make_unique<ZrMessage>(*getChannel(), body, header.m_strType, ZrMessageHeader::kReply, header.m_msgID),
          connection, true);
    }
  };
  Handler m_handler;
};

// The relay server process (BM_RelayServerProcess) also serves the echo
// channels. Registered only in that process, which runs it alone.
[[maybe_unused]] const bool s_serviceRegistered = zrrelaybench::registerServiceProcess(kServiceRow, kAgent, [] {
  zrRegisterObjectFactory<EchoServerChannel>(kEchoType, L"ZrMessageChannel");
  ZrProtocolManager::instance()->allowPeerChannelType(kEchoType);
});

// n relay channels and n echo channels, each on a TLS connection of its
// own, to a relay server in a process of its own.
class RelayRig {
 public:
  explicit RelayRig(int channels) : m_service(kServiceRow, kAgent, kRecords) {
    const uint16_t port = m_service.portWhenReady();
    m_service.client().manager().start();
    for (int i = 0; i < channels; ++i) {
      m_relays.push_back(open(ZrVolumeRelayServer::kTypeName, port));
      m_echoes.push_back(open(kEchoType, port));
    }
  }
  ~RelayRig() {
    for (auto& channel : m_relays) channel->close(nullptr, true);
    for (auto& channel : m_echoes) channel->close(nullptr, true);
  }
  RelayRig(const RelayRig&) = delete;
  RelayRig& operator=(const RelayRig&) = delete;

  RelayChannel& relay(int i) { return *m_relays[static_cast<size_t>(i)]; }
  RelayChannel& echo(int i) { return *m_echoes[static_cast<size_t>(i)]; }
  std::vector<RelayChannel*> relays() {
    std::vector<RelayChannel*> all;
    for (auto& channel : m_relays) all.push_back(channel.get());
    return all;
  }

 private:
  std::unique_ptr<RelayChannel> open(const wchar_t* peerType, uint16_t port) {
    auto channel = std::make_unique<RelayChannel>(peerType);
    channel->setClientSide(true);
    zrrelaybench::Endpoint& client = m_service.client();
    client.manager().attachChannel(ZrServerAddress(L"localhost", port, true), channel.get(), false, 0, client.logins());
    ZrConnectionRef connection = channel->getConnection();
    if (!connection) die("no connection");
    connection->getProtoChannel()->connectChannel(channel.get());
    if (!channel->waitOpened()) die("channel not opened");
    return channel;
  }

  std::vector<std::unique_ptr<RelayChannel>> m_relays;
  std::vector<std::unique_ptr<RelayChannel>> m_echoes;
  // Its client endpoint goes before the channels it serves.
  zrrelaybench::ServiceRig m_service;
};

void BM_RelayGetRecord(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RelayRig rig(channels);
  BareTlsFloor pairs(channels);
  state.SetLabel(pairs.label());

  BlockCost relay, echo, bare;
  const auto protocolBlock = [&](BlockCost& cost, RelayChannel& (RelayRig::*pick)(int)) {
    cost.add([&] {
      return onThreads(channels, [&](int i) {
        RelayChannel& channel = (rig.*pick)(i);
        for (int n = 0; n < kRoundTripsPerBlock; ++n) {
          ZrPathMsg body(ownerToken(), cycledPath(i * kRoundTripsPerBlock + n), 0, 0, 0);
          channel.roundTrip(zr_relay::kGetObject, body);
        }
      });
    });
  };
  const auto bareBlock = [&] { bare.add([&] { return pairs.roundTrips(kRoundTripsPerBlock); }); };
  const int64_t rounds = runSideBySide(state, {[&] { protocolBlock(relay, &RelayRig::relay); },
                                               [&] { protocolBlock(echo, &RelayRig::echo); }, bareBlock});
  const int64_t perPart = rounds * channels * kRoundTripsPerBlock;
  const double relayRate = relay.perSecond(perPart);
  const double echoRate = echo.perSecond(perPart);
  const double bareRate = bare.perSecond(perPart);
  state.counters["relay_rt/s"] = relayRate;
  state.counters["echo_rt/s"] = echoRate;
  state.counters["bare_rt/s"] = bareRate;
  state.counters["relay_over_bare"] = relayRate / bareRate;
  state.counters["relay_over_echo"] = relayRate / echoRate;
  state.counters["echo_over_bare"] = echoRate / bareRate;
  state.counters["relay_client_cpu_us/rt"] = relay.cpuMicrosPer(perPart);
  state.counters["bare_cpu_us/rt"] = bare.cpuMicrosPer(perPart);
  state.SetItemsProcessed(3 * perPart);
}

void BM_RelaySave(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  RelayRig rig(channels);
  BenchVolume local(kRecords);
  BlockCost relay, direct;
  const auto relayBlock = [&] {
    relay.add([&] { return relaySaves(rig.relays(), kRoundTripsPerBlock, ownerToken(), cycledRecord); });
  };
  const auto directBlock = [&] {
    direct.add([&] {
      return onThreads(channels, [&](int i) {
        for (int n = 0; n < kRoundTripsPerBlock; ++n) {
          ZrRecord record = cycledRecord(i * kRoundTripsPerBlock + n);
          if (local.volume().saveRecord(ownerToken(), record, 0) != ZrVolume::OK) die("direct save");
        }
      });
    });
  };
  const int64_t perHalf = runSideBySide(state, {relayBlock, directBlock}) * channels * kRoundTripsPerBlock;
  const double relayRate = relay.perSecond(perHalf);
  const double directRate = direct.perSecond(perHalf);
  state.counters["relay_saves/s"] = relayRate;
  state.counters["direct_saves/s"] = directRate;
  state.counters["relay_over_direct"] = relayRate / directRate;
  state.counters["direct_cpu_us/save"] = direct.cpuMicrosPer(perHalf);
  state.SetItemsProcessed(2 * perHalf);
}

BENCHMARK(BM_RelayGetRecord)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelaySave)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace relay_bench
