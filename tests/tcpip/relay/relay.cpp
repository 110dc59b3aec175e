// tcpip_relay: the user-space TCP/IP engine between a TUN device in an
// application's network namespace and this process's own sockets, the way
// the split router's local wire uses it. Every TCP connection and UDP flow
// the application opens, to any destination, is terminated in the engine
// and re-originated from here: TCP after the host dial succeeded (else the
// application's SYN is reset), UDP per flow with a 120 s idle limit.
//
//   tcpip_relay -netns APP -tun NAME [-mtu 1500] [-cc cubic|newreno]
//               [-send-buffer BYTES] [-receive-buffer BYTES] [-link-queue PACKETS]
//       Creates NAME inside the namespace APP (/run/netns/APP) and relays
//       until SIGINT or SIGTERM; then prints one line of counters to stderr.
//       The sizes default to the stack's (the split router's) own.
//   tcpip_relay reorder -queue N [-hold-us 1000]
//       Holds each packet of NFQUEUE queue N for the given time before
//       accepting it, so that the packets an iptables rule sends there
//       arrive behind later ones.
//
// One event loop runs the TUN reader (up to 64 packets per wake-up, each
// injected where it lies), the engine and the host sockets; a thread of its
// own writes the engine's packets into the TUN device (TunWriter).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/if_tun.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "tcpip/stack.hpp"

namespace asio = boost::asio;
using namespace marlevo;
using namespace marlevo::tcpip;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(10);
constexpr auto kUDPIdle = std::chrono::seconds(120);
constexpr int kReadBatch = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tcpip_relay: %s\n", what.c_str());
  std::exit(1);
}

// Creates the TUN device inside another network namespace: this thread
// enters it, opens the device and comes back, so the descriptor belongs to
// the device there while every socket opened later is on the host side.
int openTUN(const std::string& netns, const std::string& name) {
  int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0) die("cannot open the network namespaces");
  if (::setns(target, CLONE_NEWNET) < 0) die("cannot enter namespace " + netns);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("cannot open /dev/net/tun");
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) die("TUNSETIFF " + name + ": " + std::strerror(errno));
  if (::setns(self, CLONE_NEWNET) < 0) die("cannot come back from namespace " + netns);
  ::close(self);
  ::close(target);
  return fd;
}

// The TUN writer on a thread of its own: the kernel processes each packet
// inside the write call (the application's TCP receive, and for ACKs the
// sends they release), and on a thread of its own that work runs beside the
// engine instead of taking turns with it. Packets cross in a fixed ring of
// slots; a full ring makes the pump wait, never drop.
class TunWriter {
 public:
  static constexpr std::size_t kSlots = 512;

  TunWriter(asio::io_context& io, int fd, std::size_t mtu)
      : io_(io), fd_(fd), mtu_(mtu), buf_(kSlots * mtu), len_(kSlots), thread_([this] { run(); }) {}
  ~TunWriter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Copies the packet in; false when the ring is full. (The stack never
  // makes a packet beyond the MTU.)
  bool push(std::span<const std::uint8_t> p) {
    std::size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) == kSlots) return false;
    std::memcpy(&buf_[(t % kSlots) * mtu_], p.data(), p.size());
    len_[t % kSlots] = std::uint32_t(p.size());
    // Sequentially consistent with `sleeping_`: either the writer sees this
    // packet before it sleeps, or kick() sees it asleep.
    tail_.store(t + 1, std::memory_order_seq_cst);
    return true;
  }
  void kick() {
    if (sleeping_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }
  // Waits until at least half the ring is free.
  asio::awaitable<void> waitRoom() {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto h) {
          std::lock_guard lock(mu_);
          if (kSlots - (tail_.load() - head_.load()) >= kSlots / 2) {
            asio::post(io_, std::move(h));
            return;
          }
          waiter_.emplace(std::move(h));
        },
        asio::use_awaitable);
  }
  std::uint64_t errors() const { return errors_.load(); }
  std::uint64_t written() const { return written_.load(); }
  std::uint64_t pushed() const { return tail_.load(); }

 private:
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

  void run() {
    for (;;) {
      std::size_t h = head_.load(std::memory_order_relaxed);
      if (h == tail_.load(std::memory_order_acquire)) {
        std::unique_lock lock(mu_);
        sleeping_.store(true, std::memory_order_seq_cst);
        cv_.wait(lock, [&] { return stop_ || h != tail_.load(std::memory_order_seq_cst); });
        sleeping_.store(false, std::memory_order_relaxed);
        if (stop_) return;
        continue;
      }
      for (;;) {
        ssize_t w = ::write(fd_, &buf_[(h % kSlots) * mtu_], len_[h % kSlots]);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) {
          pollfd pfd{fd_, POLLOUT, 0};
          ::poll(&pfd, 1, 10);
          continue;
        }
        if (w < 0) errors_.fetch_add(1);
        written_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      head_.store(h + 1, std::memory_order_release);
      if (waiterPending()) {
        std::lock_guard lock(mu_);
        if (waiter_ && kSlots - (tail_.load() - head_.load()) >= kSlots / 2) {
          asio::post(io_, std::move(*waiter_));
          waiter_.reset();
        }
      }
    }
  }
  bool waiterPending() {
    std::lock_guard lock(mu_);
    return waiter_.has_value();
  }

  asio::io_context& io_;
  int fd_;
  std::size_t mtu_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint32_t> len_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<std::uint64_t> errors_{0};
  std::atomic<std::uint64_t> written_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::optional<Handler> waiter_;
  std::thread thread_;
};

struct Counters {
  std::uint64_t tcpFlows = 0;
  std::uint64_t tcpRefused = 0;
  std::uint64_t udpFlows = 0;
};

class Relay {
 public:
  Relay(asio::io_context& io, int fd, int mtu, std::shared_ptr<Stack> stack)
      : io_(io), desc_(io, fd), fd_(fd), mtu_(std::size_t(mtu)), stack_(std::move(stack)), writer_(io, fd, mtu_) {}

  void start() {
    stack_->SetTCPForwarder(128, [this](TCPRequest req) { return serveTCP(std::move(req)); });
    stack_->SetUDPHandler([this](UDPRequest& req) {
      auto ep = req.CreateEndpoint();
      if (!ep) return;
      ++counters_.udpFlows;
      asio::co_spawn(io_, serveUDP(*ep), asio::detached);
    });
    asio::co_spawn(io_, readTUN(), asio::detached);
    asio::co_spawn(io_, writeTUN(), asio::detached);
  }

  void report() const {
    const EngineStats& s = stack_->Stats();
    std::fprintf(stderr,
                 "tcp_flows=%llu tcp_refused=%llu udp_flows=%llu packets_in=%llu packets_out=%llu "
                 "segments_in=%llu segments_out=%llu retransmits=%llu timeouts=%llu probes=%llu recoveries=%llu "
                 "malformed=%llu out_of_order_dropped=%llu syns_dropped=%llu tun_write_errors=%llu pushed=%llu written=%llu\n",
                 ull(counters_.tcpFlows), ull(counters_.tcpRefused), ull(counters_.udpFlows), ull(s.packetsIn),
                 ull(s.packetsOut), ull(s.segmentsIn), ull(s.segmentsOut), ull(s.retransmits), ull(s.timeouts),
                 ull(s.probes), ull(s.recoveries), ull(s.malformed), ull(s.outOfOrderDropped), ull(s.synsDropped),
                 ull(writer_.errors()), ull(writer_.pushed()), ull(writer_.written()));
  }

 private:
  static unsigned long long ull(std::uint64_t v) { return v; }

  asio::awaitable<void> readTUN() {
    std::vector<std::uint8_t> buf(mtu_ + 1);
    for (;;) {
      int n = 0;
      for (; n < kReadBatch; ++n) {
        ssize_t got = ::read(fd_, buf.data(), buf.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          die(std::string("read TUN: ") + std::strerror(errno));
        }
        if (std::size_t(got) > mtu_) continue;
        stack_->Inject(std::span(buf.data(), std::size_t(got)));
      }
      if (n == kReadBatch) {
        co_await asio::post(io_, asio::use_awaitable);  // let the rest of the loop run
        continue;
      }
      auto [ec] = co_await desc_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> writeTUN() {
    for (;;) {
      if (!co_await stack_->WaitOutbound()) co_return;
      std::size_t n = stack_->OutboundCount();
      std::size_t i = 0;
      while (i < n && writer_.push(stack_->Outbound(i))) ++i;
      writer_.kick();
      stack_->Release(i);
      if (i < n) co_await writer_.waitRoom();
    }
  }

  asio::awaitable<void> serveTCP(TCPRequest req) {
    AddrPort dst = req.Local();
    auto sock = std::make_shared<tcp::socket>(io_);
    tcp::endpoint ep(asio::ip::make_address(dst.addr().toString()), dst.port());
    asio::steady_timer limit(io_, kDialTimeout);
    auto dial = co_await (sock->async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                          limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    bool ok = dial.index() == 0 && !std::get<0>(std::get<0>(dial));
    if (!ok || !connected(*sock)) {
      ++counters_.tcpRefused;
      req.Reset();
      co_return;
    }
    sock->set_option(tcp::no_delay(true));
    auto conn = co_await req.Accept();
    if (!conn) co_return;
    ++counters_.tcpFlows;
    co_await (toHost(*conn, sock) && fromHost(*conn, sock));
    boost::system::error_code ignored;
    sock->close(ignored);
    (*conn)->Close();
  }

  static bool connected(tcp::socket& s) {
    boost::system::error_code ec;
    s.remote_endpoint(ec);
    return !ec;
  }

  // Application to host: the engine's received bytes are written where
  // they lie; its FIN becomes our half-close.
  asio::awaitable<void> toHost(TCPConnPtr c, std::shared_ptr<tcp::socket> s) {
    for (;;) {
      auto v = co_await c->ReadView();
      boost::system::error_code ignored;
      if (!v) {
        if (is(v.error(), marlevo::errs::eof())) s->shutdown(tcp::socket::shutdown_send, ignored);
        else s->close(ignored);
        co_return;
      }
      std::array<asio::const_buffer, 2> bufs{asio::buffer(v->a.data(), v->a.size()),
                                             asio::buffer(v->b.data(), v->b.size())};
      auto [ec, n] = co_await s->async_write_some(bufs, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        s->close(ignored);
        c->Abort();
        co_return;
      }
      c->Consume(n);
    }
  }

  // Host to application: the host socket reads straight into the engine's
  // send buffer; its end becomes the connection's FIN.
  asio::awaitable<void> fromHost(TCPConnPtr c, std::shared_ptr<tcp::socket> s) {
    for (;;) {
      auto room = co_await c->WriteRoom();
      boost::system::error_code ignored;
      if (!room) {
        s->close(ignored);
        co_return;
      }
      std::array<asio::mutable_buffer, 2> bufs{asio::buffer(room->a.data(), room->a.size()),
                                               asio::buffer(room->b.data(), room->b.size())};
      auto [ec, n] = co_await s->async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
      if (n) c->Commit(n);
      if (ec == asio::error::eof) {
        (void)c->CloseWrite();
        co_return;
      }
      if (ec) {
        s->close(ignored);
        c->Abort();
        co_return;
      }
    }
  }

  asio::awaitable<void> serveUDP(UDPEndpointPtr ep) {
    AddrPort dst = ep->LocalAddress();
    auto sock = std::make_shared<udp::socket>(io_);
    udp::endpoint to(asio::ip::make_address(dst.addr().toString()), dst.port());
    boost::system::error_code ec;
    sock->open(to.protocol(), ec);
    if (!ec) sock->connect(to, ec);
    if (ec) co_return;
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    co_await (udpUp(ep, sock, last) || udpDown(ep, sock, last) || udpIdle(last));
    ep->Close();
    sock->close(ec);
  }
  asio::awaitable<void> udpUp(UDPEndpointPtr ep, std::shared_ptr<udp::socket> s,
                              std::shared_ptr<std::chrono::steady_clock::time_point> last) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await ep->Read(buf);
      if (!n) co_return;
      *last = std::chrono::steady_clock::now();
      auto [ec, w] = co_await s->async_send(asio::buffer(buf.data(), *n), asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::connection_refused) co_return;
    }
  }
  asio::awaitable<void> udpDown(UDPEndpointPtr ep, std::shared_ptr<udp::socket> s,
                                std::shared_ptr<std::chrono::steady_clock::time_point> last) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto [ec, n] = co_await s->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;
      *last = std::chrono::steady_clock::now();
      if (auto st = co_await ep->Write(std::span(buf.data(), n)); !st && !is(st.error(), tcpip::errs::messageTooLong()))
        co_return;
    }
  }
  asio::awaitable<void> udpIdle(std::shared_ptr<std::chrono::steady_clock::time_point> last) {
    asio::steady_timer t(io_);
    for (;;) {
      t.expires_at(*last + kUDPIdle);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (std::chrono::steady_clock::now() >= *last + kUDPIdle) co_return;
    }
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor desc_;
  int fd_;
  std::size_t mtu_;
  std::shared_ptr<Stack> stack_;
  TunWriter writer_;
  Counters counters_;
};

// --- reorder: an NFQUEUE listener that gives its verdicts late.

struct NlMsg {
  alignas(NLMSG_ALIGNTO) std::array<std::uint8_t, 256> buf{};
  std::size_t len = 0;
  nlmsghdr* begin(std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint16_t queue) {
    auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    len = NLMSG_HDRLEN;
    auto* g = reinterpret_cast<nfgenmsg*>(buf.data() + len);
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(queue);
    len += NLMSG_ALIGN(sizeof(nfgenmsg));
    h->nlmsg_len = std::uint32_t(len);
    return h;
  }
  void attr(std::uint16_t type, const void* data, std::size_t n) {
    auto* a = reinterpret_cast<nlattr*>(buf.data() + len);
    a->nla_type = type;
    a->nla_len = std::uint16_t(NLA_HDRLEN + n);
    std::memcpy(buf.data() + len + NLA_HDRLEN, data, n);
    len += NLA_ALIGN(NLA_HDRLEN + n);
    reinterpret_cast<nlmsghdr*>(buf.data())->nlmsg_len = std::uint32_t(len);
  }
};

int reorder(int queue, long holdUs) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) die("netlink socket");
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) die("netlink bind");
  auto send = [&](NlMsg& m) {
    if (::send(fd, m.buf.data(), m.len, 0) < 0) die(std::string("netlink send: ") + std::strerror(errno));
  };
  std::uint16_t type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_CONFIG;
  NlMsg bind;
  bind.begin(type, NLM_F_REQUEST, AF_UNSPEC, std::uint16_t(queue));
  nfqnl_msg_config_cmd cmd{NFQNL_CFG_CMD_BIND, 0, 0};
  bind.attr(NFQA_CFG_CMD, &cmd, sizeof cmd);
  send(bind);
  NlMsg params;
  params.begin(type, NLM_F_REQUEST, AF_UNSPEC, std::uint16_t(queue));
  nfqnl_msg_config_params p{htonl(0), NFQNL_COPY_META};
  params.attr(NFQA_CFG_PARAMS, &p, sizeof p);
  send(params);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint32_t>> held;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t reordered = 0;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!held.empty() && held.front().first <= now) {
      NlMsg v;
      v.begin((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT, NLM_F_REQUEST, AF_UNSPEC, std::uint16_t(queue));
      nfqnl_msg_verdict_hdr vh{htonl(NF_ACCEPT), htonl(held.front().second)};
      v.attr(NFQA_VERDICT_HDR, &vh, sizeof vh);
      send(v);
      held.pop_front();
      ++reordered;
    }
    int timeout = held.empty() ? 1000 : 0;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout) <= 0) {
      if (!held.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, std::size_t(n));
         h = NLMSG_NEXT(h, n)) {
      if ((h->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
      auto* a = reinterpret_cast<nlattr*>(reinterpret_cast<std::uint8_t*>(NLMSG_DATA(h)) + NLMSG_ALIGN(sizeof(nfgenmsg)));
      int left = int(h->nlmsg_len) - int(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
      while (left >= int(NLA_HDRLEN) && a->nla_len >= NLA_HDRLEN && int(a->nla_len) <= left) {
        if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
          auto* ph = reinterpret_cast<nfqnl_msg_packet_hdr*>(reinterpret_cast<std::uint8_t*>(a) + NLA_HDRLEN);
          held.emplace_back(std::chrono::steady_clock::now() + std::chrono::microseconds(holdUs), ntohl(ph->packet_id));
        }
        left -= NLA_ALIGN(a->nla_len);
        a = reinterpret_cast<nlattr*>(reinterpret_cast<std::uint8_t*>(a) + NLA_ALIGN(a->nla_len));
      }
    }
  }
  (void)reordered;
}

std::string flag(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  if (!fallback) die(std::string("missing ") + name);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "reorder") == 0)
    return reorder(std::stoi(flag(argc, argv, "-queue", nullptr)), std::stol(flag(argc, argv, "-hold-us", "1000")));
  std::string netns = flag(argc, argv, "-netns", nullptr);
  std::string name = flag(argc, argv, "-tun", nullptr);
  int mtu = std::stoi(flag(argc, argv, "-mtu", "1500"));
  int fd = openTUN(netns, name);

  asio::io_context io(1);
  StackOptions o;
  o.mtu = mtu;
  o.promiscuous = o.spoofing = true;
  std::string cc = flag(argc, argv, "-cc", "cubic");
  if (cc == "newreno") o.congestion = CongestionAlgorithm::newReno;
  else if (cc != "cubic") die("-cc must be cubic or newreno");
  o.sendBuffer = std::stoul(flag(argc, argv, "-send-buffer", std::to_string(o.sendBuffer).c_str()));
  o.receiveBuffer = std::stoul(flag(argc, argv, "-receive-buffer", std::to_string(o.receiveBuffer).c_str()));
  o.linkQueue = std::stoul(flag(argc, argv, "-link-queue", std::to_string(o.linkQueue).c_str()));
  auto stack = Stack::New(io.get_executor(), o);
  if (!stack) die(stack.error().text());
  Relay relay(io, fd, mtu, *stack);
  relay.start();
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGUSR1);
  std::function<void(const boost::system::error_code&, int)> onSignal = [&](const boost::system::error_code& ec,
                                                                            int sig) {
    if (ec) return;
    relay.report();
    if (sig == SIGUSR1) {
      signals.async_wait(onSignal);
      return;
    }
    (*stack)->Close();
    io.stop();
  };
  signals.async_wait(onSignal);
  std::fprintf(stderr, "tcpip_relay: ready\n");
  // No busy polling before sleeping: on a shared machine a spinning thread
  // only takes the processor from the ones doing the work (measured).
  io.run();
  return 0;
}
