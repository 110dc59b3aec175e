// The TUN device endpoint.
//
// One task reads and one task writes at a time, possibly on different event
// loops, while Close may come from anywhere (a pump's closer). Every system
// call on the descriptor therefore runs under a shared lock and Close takes
// it exclusively, so a read never reaches a descriptor number that Close
// has already released (and the kernel may have reused). The calls are
// non-blocking, so the lock is never held for long, and never across a
// suspension.
//
// With a virtio_net_hdr, reads go into one buffer of the largest
// super-packet and are split from there into pooled packets (the one copy
// the data makes in user space); writes gather the header, the rewritten
// headers of a coalesced run and every member's payload in one writev, so
// nothing is copied on the way out.

#include "netdev/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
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
#include "netdev/offload.hpp"

// UDP segmentation offload for TUN (Linux 6.2); older headers lack it.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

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

constexpr unsigned kTCPOffloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
constexpr unsigned kUDPOffloads = TUN_F_USO4 | TUN_F_USO6;
// The largest super-packet the kernel hands a TUN device (its GSO limit),
// behind its header.
constexpr std::size_t kReadBuffer = 65536 + kVnetHeaderLen;
// The largest virtio_net_hdr an adopted descriptor may have been given
// (later kernels append hash reports to it); we read only its first 12.
constexpr int kMaxVnetHeader = 64;
constexpr std::array<std::uint8_t, kMaxVnetHeader> kNoOffload{};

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

bool plainRequested() {
  const char* v = std::getenv("MARLEVO_TUN_PLAIN");
  return v && *v && std::string_view(v) != "0";
}

class tun final : public carrier::Endpoint,
                  public carrier::BatchReader,
                  public carrier::BatchWriter,
                  public TUNDevice {
 public:
  tun(asio::any_io_executor executor, std::string name, int mtu, TUNMode mode, OversizeFunc onOversize)
      : desc_(std::move(executor)),
        name_(std::move(name)),
        mtu_(std::size_t(mtu)),
        mode_(mode),
        onOversize_(std::move(onOversize)),
        coalescer_(mode.uso, mtu_) {
    if (mode_.vnetHeader) readBuf_.resize(kReadBuffer);
  }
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

  TUNMode mode() const override { return mode_; }
  TUNStats stats() const override {
    auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return {get(superReads_), get(splitPackets_), get(superWrites_), get(coalescedPackets_), get(malformed_)};
  }

  // ---- Reading ----------------------------------------------------------------

  asio::awaitable<Result<carrier::Packet>> ReadPacket() override {
    if (pendingAt_ == pending_.size()) {
      pending_.clear();
      pendingAt_ = 0;
      if (auto st = co_await fill(pending_, 1); !st) co_return fail(st.error());
    }
    co_return std::move(pending_[pendingAt_++]);
  }

  asio::awaitable<Status> ReadPackets(std::vector<carrier::Packet>& out, std::size_t max) override {
    if (pendingAt_ < pending_.size()) {
      for (; pendingAt_ < pending_.size(); ++pendingAt_) out.push_back(std::move(pending_[pendingAt_]));
      co_return Status{};
    }
    co_return co_await fill(out, max);
  }

  // ---- Writing ----------------------------------------------------------------

  asio::awaitable<Status> WritePacket(std::span<const std::uint8_t> packet) override {
    if (packet.size() > mtu_) co_return fail(carrier::errs::packetTooBig());
    co_return co_await writeOne(packet);
  }

  asio::awaitable<Result<carrier::BatchSent>> WritePackets(std::span<carrier::Packet> packets) override {
    carrier::BatchSent sent;
    if (!mode_.tso || coalesceOff_) {
      for (carrier::Packet& p : packets) {
        if (p.size() > mtu_) continue;
        if (auto st = co_await writeOne(p.bytes()); !st) co_return fail(st.error());
        ++sent.packets;
        sent.bytes += p.size();
      }
      co_return sent;
    }
    for (const CoalescedWrite& w : coalescer_.plan(packets)) {
      auto members = coalescer_.members(w);
      if (w.count == 1) {
        std::span<const std::uint8_t> p = packets[members[0]].bytes();
        if (p.size() > mtu_) continue;
        if (auto st = co_await writeOne(p); !st) co_return fail(st.error());
        ++sent.packets;
        sent.bytes += p.size();
        continue;
      }
      for (std::uint16_t m : members) sent.bytes += packets[m].size();
      sent.packets += members.size();
      std::array<std::uint8_t, kMaxVnetHeader> hdr{};
      w.vnet.encode(std::span<std::uint8_t, kVnetHeaderLen>(hdr.data(), kVnetHeaderLen));
      iov_[0] = {hdr.data(), mode_.vnetHeader};
      iov_[1] = {const_cast<std::uint8_t*>(w.head.data()), w.headLen};
      std::size_t total = mode_.vnetHeader + w.headLen;
      for (std::size_t k = 0; k < members.size(); ++k) {
        std::span<std::uint8_t> payload = packets[members[k]].bytes().subspan(Coalescer::payloadOffset(w));
        iov_[2 + k] = {payload.data(), payload.size()};
        total += payload.size();
      }
      auto wrote = co_await writeV(iov_.data(), int(2 + members.size()), total);
      if (!wrote) co_return fail(wrote.error());
      if (*wrote) {
        superWrites_.fetch_add(1, std::memory_order_relaxed);
        coalescedPackets_.fetch_add(members.size(), std::memory_order_relaxed);
        continue;
      }
      // The kernel refused the super-packet: it will refuse the next ones
      // too, so from here on every packet goes alone.
      coalesceOff_ = true;
      for (std::uint16_t m : members) {
        if (auto st = co_await writeOne(packets[m].bytes()); !st) co_return fail(st.error());
      }
    }
    co_return sent;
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
  // Reads until `out` holds at least `max` packets or nothing more waits;
  // waits only while it holds none.
  asio::awaitable<Status> fill(std::vector<carrier::Packet>& out, std::size_t max) {
    const std::size_t before = out.size();
    for (;;) {
      if (out.size() - before >= max) co_return Status{};
      ssize_t n;
      int err = 0;
      if (!mode_.vnetHeader && !spare_) spare_ = carrier::Packet::allocate(mtu_ + 1);
      {
        std::shared_lock lock(mu_);
        if (closed_) co_return fail(marlevo::errs::closed());
        // One byte more than the MTU tells an oversized packet (truncated
        // by the kernel) from one that fits exactly.
        n = mode_.vnetHeader ? ::read(desc_.native_handle(), readBuf_.data(), readBuf_.size())
                             : ::read(desc_.native_handle(), spare_.data(), mtu_ + 1);
        if (n < 0) err = errno;
      }
      if (n > 0) {
        if (mode_.vnetHeader) {
          take(std::size_t(n), out);
        } else if (std::size_t(n) > mtu_) {
          if (onOversize_) onOversize_();
        } else {
          spare_.resize(std::size_t(n));
          out.push_back(std::move(spare_));
        }
        continue;
      }
      if (n == 0) co_return fail(marlevo::errs::eof());
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (out.size() > before) co_return Status{};
        auto ready = co_await waitReady(asio::posix::stream_descriptor::wait_read);
        if (!ready) co_return fail(ready.error());
        continue;
      }
      co_return fail(Error::fromErrno(err, "read " + name_));
    }
  }

  // One read with its header: split, oversized pieces dropped as in the
  // plain mode, a header that lies about its packet dropped and counted.
  void take(std::size_t n, std::vector<carrier::Packet>& out) {
    if (n < mode_.vnetHeader || n > readBuf_.size()) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::array<std::uint8_t, kVnetHeaderLen> raw{};
    std::memcpy(raw.data(), readBuf_.data(), std::min(mode_.vnetHeader, kVnetHeaderLen));
    VnetHeader h = VnetHeader::decode(raw);
    std::span<std::uint8_t> packet(readBuf_.data() + mode_.vnetHeader, n - mode_.vnetHeader);
    if (packet.size() > mtu_ && (h.gsoType & std::uint8_t(~VnetHeader::kGsoECN)) == VnetHeader::kGsoNone) {
      if (onOversize_) onOversize_();
      return;
    }
    std::size_t from = out.size();
    if (!Split(h, packet, out)) {
      malformed_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (out.size() - from > 1) {
      superReads_.fetch_add(1, std::memory_order_relaxed);
      splitPackets_.fetch_add(out.size() - from, std::memory_order_relaxed);
    }
    // A super-packet cut larger than the MTU: the interface's MTU is not
    // the profile's, as above.
    std::size_t kept = from;
    for (std::size_t i = from; i < out.size(); ++i) {
      if (out[i].size() > mtu_) {
        if (onOversize_) onOversize_();
        continue;
      }
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
  }

  asio::awaitable<Status> writeOne(std::span<const std::uint8_t> packet) {
    iovec iov[2];
    int count = 0;
    if (mode_.vnetHeader) iov[count++] = {const_cast<std::uint8_t*>(kNoOffload.data()), mode_.vnetHeader};
    iov[count++] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
    auto wrote = co_await writeV(iov, count, mode_.vnetHeader + packet.size());
    if (!wrote) co_return fail(wrote.error());
    // A single packet the kernel refuses is lost, as a bad packet on a link.
    co_return Status{};
  }

  // One write; false when the kernel refused the packet as invalid.
  asio::awaitable<Result<bool>> writeV(iovec* iov, int count, std::size_t total) {
    for (;;) {
      ssize_t n;
      int err = 0;
      {
        std::shared_lock lock(mu_);
        if (closed_) co_return fail(marlevo::errs::closed());
        n = count == 1 ? ::write(desc_.native_handle(), iov[0].iov_base, iov[0].iov_len)
                       : ::writev(desc_.native_handle(), iov, count);
        if (n < 0) err = errno;
      }
      if (n >= 0) {
        if (std::size_t(n) != total) co_return fail(marlevo::errs::shortWrite());
        co_return true;
      }
      // The interface is down (not brought up yet, or taken down): the
      // kernel drops the packet as a link that is down would; the device
      // itself is fine and the next packet may go through.
      if (err == EIO) co_return true;
      if (err == EINVAL && mode_.vnetHeader) co_return false;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto ready = co_await waitReady(asio::posix::stream_descriptor::wait_write);
        if (!ready) co_return fail(ready.error());
        continue;
      }
      co_return fail(Error::fromErrno(err, "write " + name_));
    }
  }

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
  const TUNMode mode_;
  const OversizeFunc onOversize_;
  std::atomic<std::uint64_t> malformed_{0};
  std::atomic<std::uint64_t> superReads_{0};
  std::atomic<std::uint64_t> splitPackets_{0};
  std::atomic<std::uint64_t> superWrites_{0};
  std::atomic<std::uint64_t> coalescedPackets_{0};
  // The reader's.
  std::vector<std::uint8_t> readBuf_;
  std::vector<carrier::Packet> pending_;  // split but not yet taken by ReadPacket
  std::size_t pendingAt_ = 0;
  carrier::Packet spare_;
  // The writer's.
  Coalescer coalescer_;
  std::array<iovec, 2 + kMaxCoalesced> iov_{};
  bool coalesceOff_ = false;
};

// Attaches a new descriptor of /dev/net/tun to `name` with `flags`.
// Returns the descriptor, or -errno of the attach; sets *openErr when the
// device node itself failed.
int attach(std::string_view name, short flags, int* openErr) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *openErr = errno;
    return -errno;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = flags;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Asks for checksum and TCP segmentation offload, with UDP's where the
// kernel has it; false when even TCP's is refused.
bool askOffloads(int fd, TUNMode& m) {
  m.uso = ::ioctl(fd, TUNSETOFFLOAD, kTCPOffloads | kUDPOffloads) == 0;
  m.tso = m.uso || ::ioctl(fd, TUNSETOFFLOAD, kTCPOffloads) == 0;
  return m.tso;
}

// Sets up offloads on a descriptor attached with IFF_VNET_HDR; nullopt when
// the kernel refuses checksum and TCP segmentation offload.
std::optional<TUNMode> negotiate(int fd) {
  TUNMode m;
  int size = int(kVnetHeaderLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) {
    // The default of every kernel: the header without num_buffers.
    if (::ioctl(fd, TUNGETVNETHDRSZ, &size) < 0 || size < 10 || size > int(kVnetHeaderLen)) return std::nullopt;
  }
  m.vnetHeader = std::size_t(size);
  if (!askOffloads(fd, m)) return std::nullopt;
  return m;
}

}  // namespace

std::string oversizeWarning(int mtu) {
  std::string m = std::to_string(mtu);
  return "dropped a packet larger than the tunnel MTU of " + m + " bytes; set the device's MTU to " + m;
}

Result<std::vector<carrier::EndpointPtr>> OpenTUNQueues(std::span<const asio::any_io_executor> executors,
                                                        std::string_view name, int mtu, OversizeFunc onOversize) {
  if (!validInterfaceName(name)) return fail(errs::invalidTUNName());
  if (!validMTU(mtu)) return fail("MTU must be between " + std::to_string(kMinMTU) + " and " + std::to_string(kMaxMTU));
  if (executors.empty()) return fail("TUN device needs an event loop");

  int openErr = 0;
  int fd = -1;
  short flags = kTUNFlags;
  TUNMode mode;
  if (!plainRequested()) {
    // Offloads and, for several loops, queues; each step the kernel refuses
    // is dropped in turn.
    for (short extra : {short(IFF_VNET_HDR | IFF_MULTI_QUEUE), short(IFF_VNET_HDR)}) {
      if ((extra & IFF_MULTI_QUEUE) && executors.size() < 2) continue;
      fd = attach(name, short(kTUNFlags | extra), &openErr);
      if (openErr) return fail(wrapPrefix("open /dev/net/tun", Error::fromErrno(openErr)));
      if (fd < 0) continue;
      if (auto m = negotiate(fd)) {
        mode = *m;
        mode.multiQueue = extra & IFF_MULTI_QUEUE;
        flags = short(kTUNFlags | extra);
        break;
      }
      ::close(fd);
      fd = -1;
      if (extra & IFF_MULTI_QUEUE) break;  // offloads refused: the queues alone are worth less than the plain path
    }
  }
  if (fd < 0) {
    fd = attach(name, kTUNFlags, &openErr);
    if (openErr) return fail(wrapPrefix("open /dev/net/tun", Error::fromErrno(openErr)));
    if (fd < 0) return fail(wrapPrefix("attach TUN " + quote(name), Error::fromErrno(-fd)));
    mode = TUNMode{};
  }

  std::vector<carrier::EndpointPtr> queues;
  auto first = std::make_shared<tun>(executors[0], std::string(name), mtu, mode, onOversize);
  if (auto s = first->assign(fd); !s) return fail(s.error());
  queues.push_back(first);
  for (std::size_t i = 1; mode.multiQueue && i < executors.size(); ++i) {
    int more = attach(name, flags, &openErr);
    if (more < 0) break;
    if (!negotiate(more)) {
      ::close(more);
      break;
    }
    auto q = std::make_shared<tun>(executors[i], std::string(name), mtu, mode, onOversize);
    if (!q->assign(more)) break;
    queues.push_back(q);
  }
  return queues;
}

Result<carrier::EndpointPtr> OpenTUN(asio::any_io_executor executor, std::string_view name, int mtu,
                                     OversizeFunc onOversize) {
  auto queues = OpenTUNQueues(std::span(&executor, 1), name, mtu, std::move(onOversize));
  if (!queues) return fail(queues.error());
  return queues->front();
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

  // The mode the parent chose: with a virtio_net_hdr we must speak it, and
  // then also take the kernel's super-packets on reads where it offers
  // them. TCP super-packets are offered on writes; a kernel that refuses
  // them turns coalescing off.
  TUNMode mode;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  if (::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR)) {
    int size = 10;  // every kernel's default
    (void)::ioctl(fd, TUNGETVNETHDRSZ, &size);
    if (size < 10 || size > kMaxVnetHeader) {
      ::close(fd);
      return fail("TUN descriptor has an unknown offload header size");
    }
    mode.vnetHeader = std::size_t(size);
    (void)askOffloads(fd, mode);
    mode.tso = true;  // writes of super-packets need no offload on reads
    mode.multiQueue = ifr.ifr_flags & IFF_MULTI_QUEUE;
  }
  auto dev = std::make_shared<tun>(std::move(executor), "vpn-tun", mtu, mode, std::move(onOversize));
  if (auto s = dev->assign(fd); !s) return fail(s.error());
  return dev;
}

}  // namespace marlevo::netdev
