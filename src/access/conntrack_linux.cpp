#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "access/conntrack.hpp"

namespace marlevo::access {

namespace {

constexpr std::chrono::seconds kReceiveTimeout{2};
constexpr std::chrono::seconds kReadLimit{3};
constexpr std::size_t kReceiveBuffer = 65536;

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

Status setReceiveTimeout(int fd, std::chrono::microseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return fail(Error::fromErrno(errno, "set netfilter socket receive timeout"));
  }
  return {};
}

}  // namespace

Result<AddressSet> IPv4Sources(const Prefix& prefix) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kReadLimit;

  Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
  if (!nl) return fail(Error::fromErrno(errno, "open netfilter netlink socket"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) != 0) {
    return fail(Error::fromErrno(errno, "bind netfilter netlink socket"));
  }
  const int fd = mnl_socket_get_fd(nl.get());
  if (auto s = setReceiveTimeout(fd, kReceiveTimeout); !s) return fail(s.error());

  auto request = conntrackDumpRequest();
  ssize_t sent = mnl_socket_sendto(nl.get(), request.data(), request.size());
  if (sent < 0) return fail(Error::fromErrno(errno, "send netfilter conntrack dump request"));
  if (static_cast<std::size_t>(sent) != request.size()) return fail(marlevo::errs::shortWrite());

  std::vector<std::uint8_t> buf(kReceiveBuffer);
  AddressSet out;
  bool shortened = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left <= std::chrono::microseconds::zero()) return fail(errs::incompleteSnapshot());
    // Near the end, wait only as long as the read may still last.
    if (left < kReceiveTimeout) {
      if (auto s = setReceiveTimeout(fd, left); !s) return fail(s.error());
      shortened = true;
    }
    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // A timeout cut short by the read limit means the limit passed.
      if ((e == EAGAIN || e == EWOULDBLOCK) && shortened) return fail(errs::incompleteSnapshot());
      return fail(Error::fromErrno(e));
    }
    bool fromKernel = msg.msg_namelen == sizeof from && from.nl_family == AF_NETLINK;
    ConntrackDatagram d{
        {buf.data(), static_cast<std::size_t>(n)},
        fromKernel ? from.nl_pid : ~std::uint32_t{0},
        (msg.msg_flags & MSG_TRUNC) != 0,
    };
    auto step = decodeConntrackDatagram(d, prefix, out);
    if (!step) return fail(step.error());
    if (*step == DumpStep::done) return out;
  }
}

}  // namespace marlevo::access
