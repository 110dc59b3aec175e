#include "entry/train.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace marlevo::entry::detail {

namespace {

// The kernel's limit of segments in one send (older kernels: 64).
constexpr std::size_t kMaxSegments = 64;

long sendOne(int fd, std::span<const std::uint8_t> d, const sockaddr* to, socklen_t toLen) {
  for (;;) {
    ssize_t n = ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to, to ? toLen : 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool enableReceiveOffload(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

long receiveTrain(int fd, std::span<std::uint8_t> buf, Train& out, sockaddr_storage* from, socklen_t* fromLen) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr m{};
  m.msg_name = from;
  m.msg_namelen = from ? sizeof(*from) : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  for (;;) {
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return n;
    }
    // Cut short, it could only be passed on broken: drop it.
    if (m.msg_flags & MSG_TRUNC) continue;
    out.size = std::size_t(n);
    out.segment = out.size;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof(seg));
        if (seg > 0 && std::size_t(seg) < out.size) out.segment = std::size_t(seg);
      }
    }
    if (fromLen) *fromLen = m.msg_namelen;
    return n;
  }
}

long sendTrain(int fd, std::span<const std::uint8_t> d, std::size_t segment, const sockaddr* to, socklen_t toLen,
               bool& gso) {
  std::size_t sent = 0;
  while (sent < d.size()) {
    std::span<const std::uint8_t> rest = d.subspan(sent);
    std::size_t chunk = std::min(rest.size(), segment * kMaxSegments);
    if (gso && chunk > segment) {
      iovec iov{const_cast<std::uint8_t*>(rest.data()), chunk};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msghdr m{};
      m.msg_name = const_cast<sockaddr*>(to);
      m.msg_namelen = to ? toLen : 0;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = std::uint16_t(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
      ssize_t n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) {
        sent += chunk;
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return sent ? long(sent) : -1;
      // The path cannot segment (no offload or a segment over its MTU):
      // this run goes datagram by datagram, and with no offload at all,
      // every later one too.
      if (e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP) gso = false;
    }
    // One datagram at a time.
    std::size_t end = sent + chunk;
    while (sent < end) {
      std::size_t len = std::min(segment, d.size() - sent);
      long n = sendOne(fd, d.subspan(sent, len), to, toLen);
      if (n < 0) return sent ? long(sent) : -1;
      sent += len;
    }
  }
  return long(sent);
}

}  // namespace marlevo::entry::detail
