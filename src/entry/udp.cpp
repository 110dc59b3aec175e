// The UDP relay. One task reads the listening socket and forwards each
// datagram through its sender's association; one reply task per association
// carries the upstream's datagrams back from the listening socket.
//
// Everything here runs on the listening socket's executor, one thread: the
// table lock is never contended, and the reply tasks may wait on the
// listening socket beside the reader. Steady state allocates nothing: the
// reader and every reply task each own one 65,535-byte buffer, a lookup
// builds its key on the stack, and a waiting datagram is taken with a
// non-blocking call before any wait. Back-to-back datagrams of one sender
// move as one run (train.hpp) where the kernel offers it, in both
// directions, so that neither QUIC end loses its offloads to the relay.
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "entry/entry.hpp"
#include "entry/train.hpp"

namespace marlevo::entry {

namespace errs {
MARLEVO_SENTINEL(invalidUDPRelay, "UDP entry requires a unicast exit, positive limit and idle timeout")
}  // namespace errs

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Buffer = std::array<std::uint8_t, kMaxDatagram>;

// A client's address and port as the table keys it.
struct PeerKey {
  std::array<std::uint8_t, 16> addr{};
  std::uint16_t port = 0;
  std::uint16_t family = 0;
  friend bool operator==(const PeerKey&, const PeerKey&) = default;
};

struct PeerHash {
  std::size_t operator()(const PeerKey& k) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, k.addr.data(), 8);
    std::memcpy(&b, k.addr.data() + 8, 8);
    std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + (std::uint64_t(k.port) << 16 | k.family));
    return std::size_t(h ^ (h >> 29));
  }
};

PeerKey keyOf(const sockaddr_storage& s) {
  PeerKey k;
  k.family = s.ss_family;
  if (s.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
    std::memcpy(k.addr.data(), &in->sin_addr, 4);
    k.port = in->sin_port;
  } else if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::memcpy(k.addr.data(), &in6->sin6_addr, 16);
    k.port = in6->sin6_port;
  }
  return k;
}

udp::endpoint endpointOf(const AddrPort& ap) {
  boost::system::error_code ignored;
  return udp::endpoint(asio::ip::make_address(ap.addr().toString(), ignored), ap.port());
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }
using detail::Train;

// One relayed UDP client.
struct udpAssociation {
  explicit udpAssociation(asio::any_io_executor ex) : socket(ex), idleTimer(ex) {}
  udp::socket socket;  // connected to the upstream
  Clock::time_point seen;
  PeerKey key;
  sockaddr_storage client{};
  socklen_t clientLen = 0;
  asio::steady_timer idleTimer;
  bool gso = true;  // the upstream socket's segmentation offload
  Buffer buffer;    // the reply task's
};
using AssociationPtr = std::shared_ptr<udpAssociation>;

struct Table {
  Table(udp::socket s, AddrPort upstream, int limit, Duration idle)
      : listener(std::move(s)),
        upstream(endpointOf(upstream)),
        limit(std::size_t(limit)),
        idle(idle),
        replied(listener.get_executor(), Clock::time_point::max()) {}
  udp::socket listener;
  const udp::endpoint upstream;
  const std::size_t limit;
  const Duration idle;
  bool gso = true;  // the listening socket's segmentation offload

  std::mutex mu;  // guards peers and every association's `seen`
  std::unordered_map<PeerKey, AssociationPtr, PeerHash> peers;
  // The reply tasks still running, and their wake-up once none is.
  int replying = 0;
  asio::steady_timer replied;
};
using TablePtr = std::shared_ptr<Table>;

// Ends the association once its client has been silent for the idle
// period; the upstream's datagrams do not count. Wakes once per period:
// at `at`, it looks whether the client has sent since and sleeps on if so.
void watchIdle(const TablePtr& t, const AssociationPtr& a, Clock::time_point at) {
  a->idleTimer.expires_at(at);
  a->idleTimer.async_wait([t, a](boost::system::error_code ec) {
    if (ec) return;
    Clock::time_point next;
    {
      std::lock_guard lock(t->mu);
      next = a->seen + t->idle;
    }
    if (Clock::now() < next) return watchIdle(t, a, next);
    boost::system::error_code ignored;
    a->socket.close(ignored);  // the reply task ends and removes it
  });
}

// Sends a run from the listening socket to the client; waits while the
// socket's buffer is full.
asio::awaitable<bool> sendToClient(Table& t, udpAssociation& a, Train run) {
  std::span<const std::uint8_t> d(a.buffer.data(), run.size);
  while (!d.empty()) {
    long sent = detail::sendTrain(t.listener.native_handle(), d, run.segment,
                                  reinterpret_cast<const sockaddr*>(&a.client), a.clientLen, t.gso);
    if (sent > 0) {
      d = d.subspan(std::size_t(sent));
      continue;
    }
    if (!wouldBlock(errno)) co_return false;
    auto [ec] = co_await t.listener.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> replyTask(TablePtr t, AssociationPtr a) {
  for (bool running = true; running;) {
    auto [ec] = co_await a->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    for (;;) {
      Train run;
      if (detail::receiveTrain(a->socket.native_handle(), a->buffer, run, nullptr, nullptr) < 0) {
        running = wouldBlock(errno);
        break;
      }
      bool sent = co_await sendToClient(*t, *a, run);
      if (!sent) {
        running = false;
        break;
      }
    }
  }
  {
    std::lock_guard lock(t->mu);
    if (auto it = t->peers.find(a->key); it != t->peers.end() && it->second == a) t->peers.erase(it);
  }
  a->idleTimer.cancel();
  boost::system::error_code ignored;
  a->socket.close(ignored);
  if (--t->replying == 0) t->replied.cancel();
}

// A new association with a socket connected to the upstream; null when
// the socket cannot be made.
AssociationPtr open(const TablePtr& t, const PeerKey& key, const sockaddr_storage& from, socklen_t fromLen) {
  auto a = std::make_shared<udpAssociation>(t->listener.get_executor());
  boost::system::error_code ec;
  a->socket.open(t->upstream.protocol(), ec);
  if (!ec) a->socket.connect(t->upstream, ec);
  if (!ec) a->socket.native_non_blocking(true, ec);
  if (ec) return nullptr;
  detail::enableReceiveOffload(a->socket.native_handle());
  a->key = key;
  a->client = from;
  a->clientLen = fromLen;
  return a;
}

// Sends a run to the upstream. The rare case of a full send buffer waits
// until the socket can take it, for at most the send deadline.
asio::awaitable<bool> sendUpstream(AssociationPtr a, std::span<const std::uint8_t> d, std::size_t segment) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::steady_timer> deadline;
  for (;;) {
    long sent = detail::sendTrain(a->socket.native_handle(), d, segment, nullptr, 0, a->gso);
    if (sent > 0) d = d.subspan(std::size_t(sent));
    if (d.empty()) co_return true;
    if (sent < 0 && !wouldBlock(errno)) co_return false;
    if (!deadline) deadline.emplace(a->socket.get_executor(), kSendDeadline);
    auto woke = co_await (a->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                          deadline->async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() != 0 || std::get<0>(std::get<0>(woke))) co_return false;
  }
}

}  // namespace

asio::awaitable<Status> ServeUDP(Context ctx, udp::socket socket, AddrPort upstream, int limit, Duration idle) {
  boost::system::error_code ignored;
  if (!unicastUpstream(upstream) || limit < 1 || idle <= Duration::zero()) {
    socket.close(ignored);
    co_return fail(errs::invalidUDPRelay());
  }
  socket.native_non_blocking(true, ignored);
  detail::enableReceiveOffload(socket.native_handle());
  auto t = std::make_shared<Table>(std::move(socket), upstream, limit, idle);
  auto ex = t->listener.get_executor();
  auto buffer = std::make_unique<Buffer>();
  const int fd = t->listener.native_handle();

  Error readErr;
  {
    CancelScope scope(ctx, ex);
    while (!readErr) {
      auto [ec] = co_await t->listener.async_wait(udp::socket::wait_read, scope.token());
      if (ec) {
        readErr = Error::fromSystem(ec, "read udp");
        break;
      }
      for (;;) {
        sockaddr_storage from;
        socklen_t fromLen = sizeof(from);
        Train run;
        if (detail::receiveTrain(fd, *buffer, run, &from, &fromLen) < 0) {
          if (!wouldBlock(errno)) readErr = Error::fromErrno(errno, "read udp");
          break;
        }
        std::span<const std::uint8_t> d(buffer->data(), run.size);
        const PeerKey key = keyOf(from);
        AssociationPtr a;
        {
          std::lock_guard lock(t->mu);
          if (auto it = t->peers.find(key); it != t->peers.end()) {
            a = it->second;
          } else if (t->peers.size() < t->limit) {
            // A new sender's datagrams before its first Initial are dropped.
            std::size_t first = 0;
            while (first < run.count() && !startsQUIC(run.at(d, first))) ++first;
            if (first < run.count()) {
              d = d.subspan(first * run.segment);
              a = open(t, key, from, fromLen);
            }
            if (a) {
              t->peers.emplace(key, a);
              ++t->replying;
              watchIdle(t, a, Clock::now() + t->idle);
              asio::co_spawn(ex, replyTask(t, a), asio::detached);
            }
          }
          if (a) a->seen = Clock::now();
        }
        if (!a) continue;  // no association: dropped
        long sent = detail::sendTrain(a->socket.native_handle(), d, run.segment, nullptr, 0, a->gso);
        bool ok = sent == long(d.size()) ||
                  ((sent > 0 || wouldBlock(errno)) &&
                   co_await sendUpstream(a, d.subspan(sent > 0 ? std::size_t(sent) : 0), run.segment));
        if (!ok) a->socket.close(ignored);  // the reply task removes it
      }
    }
  }

  {
    std::lock_guard lock(t->mu);
    for (auto& [key, a] : t->peers) a->socket.close(ignored);
  }
  // Reply tasks waiting to send to a client give up too.
  t->listener.cancel(ignored);
  while (t->replying > 0) co_await t->replied.async_wait(asio::as_tuple(asio::use_awaitable));
  t->listener.close(ignored);
  if (ctx.done()) co_return fail(ctx.err());
  co_return fail(readErr);
}

}  // namespace marlevo::entry
