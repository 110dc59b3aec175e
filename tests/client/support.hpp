// Shared fixtures of the client tests: scripted carriers that stand in for
// the exit, the options of a plain profile, and packet helpers.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/carrier.hpp"
#include "client/errors.hpp"
#include "client/options.hpp"
#include "netdev/pipe.hpp"
#include "netdev/support.hpp"

namespace marlevo::client::testing {

using carrier::Packet;
using netdev::PipeEndpoint;
using netdev::testing::ip;
using netdev::testing::ipPacket;
using netdev::testing::Loop;
using netdev::testing::tagOf;
using namespace std::chrono_literals;

// A valid profile's options: HTTP/2, one private address.
inline Options baseOptions() {
  Options o;
  o.origin = "https://vpn.example.com:8443";
  o.token = "tok";
  o.assigned = {ip("10.77.0.9")};
  return o;
}

// One carrier's script: each dial takes the next step (the last one
// repeats). A step answers with an error or a fresh session, may first
// report a TLS state and fill the lease, or hangs until ctx ends.
struct Step {
  Error err = {};
  bool hang = false;
  std::optional<carrier::AddressLease> lease = std::nullopt;
  bool tls = false;
  // Packets the session holds before a write waits for the test to take.
  std::size_t depth = 4096;
};

class ScriptedCarrier {
 public:
  std::vector<Step> steps{Step{}};
  std::vector<CarrierRequest> requests;
  std::vector<std::shared_ptr<PipeEndpoint>> sessions;

  int dials() const { return int(requests.size()); }
  std::shared_ptr<PipeEndpoint> last() const { return sessions.empty() ? nullptr : sessions.back(); }

  CarrierDial dial() {
    return [this](Context ctx, const CarrierRequest& r) { return run(this, std::move(ctx), r); };
  }

 private:
  static asio::awaitable<Result<SessionPtr>> run(ScriptedCarrier* self, Context ctx, CarrierRequest r) {
    Step step = self->steps[std::min(self->requests.size(), self->steps.size() - 1)];
    self->requests.push_back(r);
    if (step.tls && r.onTLS) {
      tls::ConnectionState state;
      state.handshakeComplete = true;
      state.version = TLS1_3_VERSION;
      r.onTLS(state, [](std::string_view, std::size_t n) { return Result<Bytes>(Bytes(n, 0xab)); });
    }
    if (step.hang) {
      co_await waitDone(ctx);
      co_return fail(ctx.err());
    }
    if (step.err) co_return fail(step.err);
    if (step.lease && r.lease) *r.lease = *step.lease;
    auto s = std::make_shared<PipeEndpoint>(step.depth);
    self->sessions.push_back(s);
    co_return SessionPtr(s);
  }
};

struct FakeCarriers {
  ScriptedCarrier h2;
  ScriptedCarrier h3;
  Carriers table() { return Carriers{h2.dial(), h3.dial()}; }
};

// The echo reply a gateway would send to an ICMP echo request.
inline Packet echoReplyTo(std::span<const std::uint8_t> request) {
  std::size_t header = std::size_t(request[0] & 0x0f) * 4;
  std::vector<std::uint8_t> icmp(request.begin() + std::ptrdiff_t(header), request.end());
  icmp[0] = 0;
  icmp[2] = icmp[3] = 0;
  std::uint16_t sum = packet::InternetChecksum(icmp);
  icmp[2] = std::uint8_t(sum >> 8);
  icmp[3] = std::uint8_t(sum);
  auto addrs = packet::Addresses(request);
  return Packet::copyOf(*packet::Datagram(addrs->destination, addrs->source, 1, icmp));
}

inline bool isEchoRequest(std::span<const std::uint8_t> p) {
  return p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 1 && p[std::size_t(p[0] & 0x0f) * 4] == 8;
}

}  // namespace marlevo::client::testing
