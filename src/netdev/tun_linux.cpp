// The TUN device endpoint.
//
// One task reads and one task writes at a time, possibly on different event
// loops, while Close may come from anywhere (a pump's closer). Every system
// call on the descriptor therefore runs under a shared lock and Close takes
// it exclusively, so a read never reaches a descriptor number that Close
// has already released (and the kernel may have reused). The calls are
// non-blocking, so the lock is never held for long, and never across a
// suspension.

#include "netdev/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.hpp"
#include "netdev/constants.hpp"

namespace marlevo::netdev {

namespace errs {
const Error& invalidTUNName() {
  static const Error e = Error::make("invalid TUN interface name");
  return e;
}
const Error& invalidTUNDescriptor() {
  static const Error e = Error::make("invalid TUN descriptor");
  return e;
}
const Error& invalidTUNMTU() {
  static const Error e = Error::make("invalid TUN MTU");
  return e;
}
}  // namespace errs

namespace {

// Layer-3 packets without the packet-information prefix.
constexpr short kTUNFlags = IFF_TUN | IFF_NO_PI;
static_assert(kTUNFlags == 0x1001);

bool validMTU(int mtu) { return mtu >= kMinMTU && mtu <= kMaxMTU; }

bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    switch (c) {
      case '/': case ':': case '%': case ' ': case '\t': case '\r': case '\n': case '\0':
        return false;
      default:
        break;
    }
  }
  return true;
}

class tun final : public carrier::Endpoint {
 public:
  tun(asio::any_io_executor executor, std::string name, int mtu, OversizeFunc onOversize)
      : desc_(std::move(executor)), name_(std::move(name)), mtu_(std::size_t(mtu)), onOversize_(std::move(onOversize)) {}
  ~tun() override { (void)Close(); }

  // Takes ownership of fd; on failure it is closed.
  Status assign(int fd) {
    boost::system::error_code ec;
    desc_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return fail(Error::fromSystem(ec, "register " + name_));
    }
    return {};
  }

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    // One byte more than the MTU tells an oversized packet (truncated by
    // the kernel) from one that fits exactly.
    carrier::Packet p = carrier::Packet::allocate(mtu_ + 1);
    for (;;) {
      ssize_t n;
      int err = 0;
      {
        std::shared_lock lock(mu_);
        if (closed_) co_return fail(marlevo::errs::closed());
        n = ::read(desc_.native_handle(), p.data(), mtu_ + 1);
        if (n < 0) err = errno;
      }
      if (n > 0) {
        if (std::size_t(n) > mtu_) {
          if (onOversize_) onOversize_();
          continue;
        }
        p.resize(std::size_t(n));
        co_return p;
      }
      if (n == 0) co_return fail(marlevo::errs::eof());
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto ready = co_await waitReady(asio::posix::stream_descriptor::wait_read);
        if (!ready) co_return fail(ready.error());
        continue;
      }
      co_return fail(Error::fromErrno(err, "read " + name_));
    }
  }

  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override {
    if (packet.size() > mtu_) co_return fail(carrier::errs::packetTooBig());
    for (;;) {
      ssize_t n;
      int err = 0;
      {
        std::shared_lock lock(mu_);
        if (closed_) co_return fail(marlevo::errs::closed());
        n = ::write(desc_.native_handle(), packet.data(), packet.size());
        if (n < 0) err = errno;
      }
      if (n >= 0) {
        if (std::size_t(n) != packet.size()) co_return fail(marlevo::errs::shortWrite());
        co_return Status{};
      }
      // The interface is down (not brought up yet, or taken down): the
      // kernel drops the packet as a link that is down would; the device
      // itself is fine and the next packet may go through.
      if (err == EIO) co_return Status{};
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto ready = co_await waitReady(asio::posix::stream_descriptor::wait_write);
        if (!ready) co_return fail(ready.error());
        continue;
      }
      co_return fail(Error::fromErrno(err, "write " + name_));
    }
  }

  Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return fail(marlevo::errs::closed());
    closed_ = true;
    // Ends a pending readiness wait with operation_aborted.
    boost::system::error_code ec;
    desc_.close(ec);
    if (ec) return fail(Error::fromSystem(ec, "close " + name_));
    return {};
  }

 private:
  asio::awaitable<Status> waitReady(asio::posix::stream_descriptor::wait_type what) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiate = [this, what](auto handler) {
      std::shared_lock lock(mu_);
      if (closed_) {
        lock.unlock();
        auto ex = asio::get_associated_executor(handler, desc_.get_executor());
        asio::post(ex, [h = std::move(handler)]() mutable { h(asio::error::operation_aborted); });
        return;
      }
      desc_.async_wait(what, std::move(handler));
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    {
      std::shared_lock lock(mu_);
      if (closed_) co_return fail(marlevo::errs::closed());
    }
    if (ec && ec != asio::error::operation_aborted) co_return fail(Error::fromSystem(ec, "wait " + name_));
    co_return Status{};
  }

  std::shared_mutex mu_;  // shared: a call on the descriptor; exclusive: closing it
  bool closed_ = false;
  asio::posix::stream_descriptor desc_;
  const std::string name_;
  const std::size_t mtu_;
  const OversizeFunc onOversize_;
};

}  // namespace

std::string oversizeWarning(int mtu) {
  std::string m = std::to_string(mtu);
  return "dropped a packet larger than the tunnel MTU of " + m + " bytes; set the device's MTU to " + m;
}

Result<carrier::EndpointPtr> OpenTUN(asio::any_io_executor executor, std::string_view name, int mtu, OversizeFunc onOversize) {
  if (!validInterfaceName(name)) return fail(errs::invalidTUNName());
  if (!validMTU(mtu)) return fail("MTU must be between " + std::to_string(kMinMTU) + " and " + std::to_string(kMaxMTU));

  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(wrapPrefix("open /dev/net/tun", Error::fromErrno(errno)));

  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = kTUNFlags;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return fail(wrapPrefix("attach TUN " + quote(name), Error::fromErrno(e)));
  }

  auto dev = std::make_shared<tun>(std::move(executor), std::string(name), mtu, std::move(onOversize));
  if (auto s = dev->assign(fd); !s) return fail(s.error());
  return dev;
}

Result<carrier::EndpointPtr> AdoptTUN(asio::any_io_executor executor, int fd, int mtu, OversizeFunc onOversize) {
  if (fd < 0) return fail(errs::invalidTUNDescriptor());
  if (!validMTU(mtu)) {
    ::close(fd);
    return fail(errs::invalidTUNMTU());
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(e));
  }
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);

  auto dev = std::make_shared<tun>(std::move(executor), "vpn-tun", mtu, std::move(onOversize));
  if (auto s = dev->assign(fd); !s) return fail(s.error());
  return dev;
}

}  // namespace marlevo::netdev
