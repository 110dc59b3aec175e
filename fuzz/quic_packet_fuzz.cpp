// Arbitrary UDP datagrams into a QUIC server endpoint: version and
// connection-ID decoding, Version Negotiation, Retry token checks, the
// stateless refusals and, for Initial-shaped input, a fresh connection's
// packet processing. The input is a sequence of datagrams, each preceded by
// a two-byte length; the first byte picks the source port, so that inputs
// can reach an earlier datagram's connection.
#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "quic/endpoint.hpp"
#include "tls/cert.hpp"

using namespace marlevo;

namespace {

struct Fixture {
  asio::io_context io;
  std::shared_ptr<quic::Server> retrying;
  std::shared_ptr<quic::Server> open;
  Fixture() {
    auto now = std::chrono::system_clock::now();
    auto ck = *tls::makeCertificate({"127.0.0.1", now - std::chrono::hours(1), now + std::chrono::hours(24)});
    auto cfg = *tls::ServerConfig::make({{ck}});
    std::shared_ptr<const tls::ServerConfig> c = cfg;
    auto tlsCtx = *tls::ServerContext::make([c] { return c; }, {"h3"});
    quic::ServerOptions o;
    o.maxConnections = 16;
    retrying = *quic::Server::listen(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0), tlsCtx, o);
    // Without Retry, Initial-shaped input reaches a connection.
    o.retry = false;
    open = *quic::Server::listen(io.get_executor(), AddrPort(IPAddr::v4(127, 0, 0, 1), 0), tlsCtx, o);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  if (size < 1) return 0;
  // Replies go to the discard port of loopback.
  quic::SockAddr from = quic::SockAddr::of(AddrPort(IPAddr::v4(127, 0, 0, 1), static_cast<std::uint16_t>(9 + data[0] % 4)));
  std::span<const std::uint8_t> in(data + 1, size - 1);
  while (in.size() >= 2) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(in[0] << 8 | in[1]), in.size() - 2);
    auto dgram = in.subspan(2, n);
    f.retrying->receive(from, dgram);
    f.open->receive(from, dgram);
    in = in.subspan(2 + n);
  }
  f.io.restart();
  f.io.poll();
  return 0;
}
