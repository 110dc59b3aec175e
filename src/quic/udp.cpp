#include "quic/udp.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

namespace marlevo::quic {

SockAddr SockAddr::of(const AddrPort& ap) {
  SockAddr s;
  const IPAddr ip = ap.addr().unmap();
  if (ip.is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&s.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(ap.port());
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    s.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(ap.port());
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    s.len = sizeof(sockaddr_in6);
  }
  return s;
}

AddrPort SockAddr::addrPort() const {
  if (storage.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return AddrPort(IPAddr::v4(b), ntohs(sin->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    return AddrPort(IPAddr::v6(b), ntohs(sin6->sin6_port));
  }
  return {};
}

bool operator==(const SockAddr& a, const SockAddr& b) {
  if (a.storage.ss_family != b.storage.ss_family) return false;
  if (a.storage.ss_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket, SockAddr local) : socket_(std::move(socket)), local_(local) {}

UdpSocket::~UdpSocket() { close(); }

namespace {

// Don't-fragment (QUIC must not be fragmented) and, for a client, ICMP
// errors reported on the unconnected socket. `dualStack` is set only before
// bind (the kernel refuses to change it later).
Status setPathOptions(int fd, int family, std::optional<bool> dualStack, bool client) {
  int on = 1;
  if (family == AF_INET6) {
    int pmtu = IPV6_PMTUDISC_DO;
    int v6only = dualStack.value_or(false) ? 0 : 1;
    if ((dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)) != 0) ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof(pmtu)) != 0) {
      return fail(Error::fromErrno(errno, "setsockopt"));
    }
    if (client && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on)) != 0) {
      return fail(Error::fromErrno(errno, "setsockopt"));
    }
  }
  // A dual-stack socket sends IPv4 too: set the IPv4 options where they apply.
  int pmtu4 = IP_PMTUDISC_DO;
  if (::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu4, sizeof(pmtu4)) != 0 && family == AF_INET) {
    return fail(Error::fromErrno(errno, "setsockopt"));
  }
  if (client && ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0 && family == AF_INET) {
    return fail(Error::fromErrno(errno, "setsockopt"));
  }
  return {};
}

// Socket buffers of a few MiB, as QUIC stacks use: at the kernel's default
// of about 200 KiB, a burst of new connections (or a flood of them) drops
// the datagrams of established ones. The privileged form passes the
// system's cap; where it is refused the plain form gets up to the cap.
// Best effort: the defaults still work.
void setBufferSizes(int fd) {
  constexpr int kBytes = 4 << 20;
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kBytes, sizeof(kBytes)) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, plain, &kBytes, sizeof(kBytes));
    }
  }
}

Result<SockAddr> boundAddress(int fd) {
  SockAddr bound;
  bound.len = sizeof(bound.storage);
  if (::getsockname(fd, bound.get(), &bound.len) != 0) return fail(Error::fromErrno(errno, "getsockname"));
  return bound;
}

// A bound, non-blocking socket with the path options; a shareable one
// (SO_REUSEPORT) for a server's port.
Result<int> bindSocket(const SockAddr& addr, std::optional<bool> dualStack, bool client, bool shareable) {
  int family = addr.is6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
  auto closeFd = [&](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  if (auto s = setPathOptions(fd, family, dualStack, client); !s) return closeFd(s.error());
  int on = 1;
  if (shareable && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    return closeFd(Error::fromErrno(errno, "setsockopt"));
  }
  setBufferSizes(fd);
  if (::bind(fd, addr.get(), addr.len) != 0) return closeFd(Error::fromErrno(errno, "bind"));
  return fd;
}

Result<asio::ip::udp::socket> assignTo(asio::any_io_executor executor, int fd, bool v6) {
  asio::ip::udp::socket sock(executor);
  boost::system::error_code ec;
  sock.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::fromSystem(ec, "assign"));
  }
  return sock;
}

}  // namespace

Result<std::shared_ptr<UdpSocket>> UdpSocket::open(asio::any_io_executor executor, const AddrPort& local,
                                                   bool client) {
  SockAddr addr = SockAddr::of(local);
  std::optional<bool> dualStack = local.addr().isUnspecified();
  if (!client) {
    // A shareable bind would join whoever holds the port already (another
    // exit started on it): a plain bind first checks that nobody does, and
    // picks the port when it is 0.
    auto probe = bindSocket(addr, dualStack, client, false);
    if (!probe) return fail(probe.error());
    auto bound = boundAddress(*probe);
    ::close(*probe);
    if (!bound) return fail(bound.error());
    addr = *bound;
  }
  auto fd = bindSocket(addr, dualStack, client, !client);
  if (!fd) return fail(fd.error());
  auto bound = boundAddress(*fd);
  if (!bound) {
    ::close(*fd);
    return fail(bound.error());
  }
  auto sock = assignTo(std::move(executor), *fd, addr.is6());
  if (!sock) return fail(sock.error());
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(*sock), *bound));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::connectTo(asio::any_io_executor executor, const SockAddr& peer) {
  if (!socket_.is_open()) return fail(marlevo::errs::closed());
  auto fd = bindSocket(local_, local_.addrPort().addr().isUnspecified(), false, true);
  if (!fd) return fail(fd.error());
  if (::connect(*fd, peer.get(), peer.len) != 0) {
    Error e = Error::fromErrno(errno, "connect");
    ::close(*fd);
    return fail(std::move(e));
  }
  auto sock = assignTo(std::move(executor), *fd, local_.is6());
  if (!sock) return fail(sock.error());
  auto own = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(*sock), local_));
  own->peer_ = peer;
  own->gso_ = gso_;
  return own;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::adopt(asio::ip::udp::socket socket, bool client) {
  if (!socket.is_open()) return fail("adopt: socket not open");
  int fd = socket.native_handle();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return fail(Error::fromSystem(ec, "adopt"));
  int family = socket.local_endpoint(ec).protocol() == asio::ip::udp::v6() ? AF_INET6 : AF_INET;
  if (ec) return fail(Error::fromSystem(ec, "adopt"));
  auto bound = boundAddress(fd);
  if (!bound) return fail(bound.error());
  if (auto s = setPathOptions(fd, family, std::nullopt, client); !s) return fail(s.error());
  setBufferSizes(fd);
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(socket), *bound));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::duplicate(asio::any_io_executor executor) {
  if (!socket_.is_open()) return fail(marlevo::errs::closed());
  int fd = ::fcntl(socket_.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "dup"));
  asio::ip::udp::socket sock(executor);
  boost::system::error_code ec;
  sock.assign(local_.is6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error::fromSystem(ec, "assign"));
  }
  sock.non_blocking(true, ec);
  auto dup = std::shared_ptr<UdpSocket>(new UdpSocket(std::move(sock), local_));
  dup->gso_ = gso_;
  return dup;
}

namespace {

// Segments of one GSO send: the kernel's limits.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGsoBytes = 65'000;

// Errors the kernel took from an ICMP message about an earlier datagram.
bool reportedByIcmp(int e) { return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH; }

}  // namespace

Result<UdpSocket::Sent> UdpSocket::send(const SockAddr& dest, std::span<const OutPacket> packets) {
  Sent out;
  if (!socket_.is_open()) return fail(marlevo::errs::closed());
  int fd = socket_.native_handle();
  int icmpReports = 0;
  while (out.packets < packets.size()) {
    // A run of equal-sized packets (the last may be shorter) leaves in one
    // GSO send; anything else one packet at a time.
    std::size_t first = out.packets;
    std::size_t seg = packets[first].size;
    std::size_t n = 1, bytes = seg;
    if (gso_) {
      while (first + n < packets.size() && n < kMaxSegments && bytes + packets[first + n].size <= kMaxGsoBytes &&
             packets[first + n].size <= seg && packets[first + n - 1].size == seg) {
        bytes += packets[first + n].size;
        ++n;
      }
    }
    iovec iov[kMaxSegments];
    for (std::size_t i = 0; i < n; ++i) iov[i] = {const_cast<std::uint8_t*>(packets[first + i].data), packets[first + i].size};
    msghdr msg{};
    if (peer_.len == 0 || !(dest == peer_)) {
      msg.msg_name = const_cast<sockaddr*>(dest.get());
      msg.msg_namelen = dest.len;
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (n > 1) {
      msg.msg_control = ctrl;
      msg.msg_controllen = sizeof(ctrl);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t size = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    }
    ssize_t r = ::sendmsg(fd, &msg, 0);
    if (r < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
        out.blocked = true;
        return out;
      }
      // A connected socket fails the next send with the error of an ICMP
      // message (port unreachable) and then forgets it. The server's socket
      // never heard of those, and a server connection must not end on one
      // (anyone on the path can forge it): the send is tried again.
      if (peer_.len != 0 && reportedByIcmp(e) && icmpReports++ < 4) continue;
      if (n > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
        // No segmentation offload on this path: send packets one by one.
        gso_ = false;
        continue;
      }
      return fail(Error::fromErrno(e, "sendmsg"));
    }
    out.packets += n;
  }
  return out;
}

bool UdpSocket::enableReceiveOffload() {
  int on = 1;
  gro_ = socket_.is_open() && ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  return gro_;
}

Result<std::optional<std::size_t>> UdpSocket::receive(std::span<std::uint8_t> buf, SockAddr& from,
                                                      std::size_t* segment) {
  if (!socket_.is_open()) return fail(marlevo::errs::closed());
  int fd = socket_.native_handle();
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    from.len = sizeof(from.storage);
    msg.msg_name = from.get();
    msg.msg_namelen = from.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (gro_) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
    }
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<std::size_t>{};
      if (reportedByIcmp(e) || e == EMSGSIZE) {
        // Clear the matching entry of the error queue; the error itself is
        // what the caller needs.
        char ctrl[512];
        std::uint8_t scratch[64];
        iovec eiov{scratch, sizeof(scratch)};
        msghdr emsg{};
        emsg.msg_iov = &eiov;
        emsg.msg_iovlen = 1;
        emsg.msg_control = ctrl;
        emsg.msg_controllen = sizeof(ctrl);
        while (::recvmsg(fd, &emsg, MSG_ERRQUEUE) >= 0) emsg.msg_controllen = sizeof(ctrl);
      }
      return fail(Error::fromErrno(e, "recvmsg"));
    }
    from.len = msg.msg_namelen;
    if (msg.msg_flags & MSG_TRUNC) continue;
    if (segment) {
      *segment = static_cast<std::size_t>(n);
      for (cmsghdr* c = gro_ ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof(size));
          if (size > 0) *segment = static_cast<std::size_t>(size);
        }
      }
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
}

asio::awaitable<Status> UdpSocket::waitReadable(Context ctx) {
  CancelScope scope(ctx, socket_.get_executor());
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, scope.token());
  if (ctx.done()) co_return fail(ctx.err());
  if (ec) co_return fail(Error::fromSystem(ec, "wait"));
  co_return Status{};
}

asio::awaitable<Status> UdpSocket::waitReadable(CancelScope& scope, Context ctx) {
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, scope.token());
  if (ctx.done()) co_return fail(ctx.err());
  if (ec) co_return fail(Error::fromSystem(ec, "wait"));
  co_return Status{};
}

asio::awaitable<Status> UdpSocket::waitWritable(Context ctx) {
  CancelScope scope(ctx, socket_.get_executor());
  auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, scope.token());
  if (ctx.done()) co_return fail(ctx.err());
  if (ec) co_return fail(Error::fromSystem(ec, "wait"));
  co_return Status{};
}

void UdpSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

Result<std::shared_ptr<UdpSocket>> systemSocket(asio::any_io_executor executor, bool ipv6) {
  return UdpSocket::open(executor, AddrPort(ipv6 ? IPAddr::v6({}) : IPAddr::v4(0, 0, 0, 0), 0), true);
}

}  // namespace marlevo::quic
