// UDP sockets for QUIC on Asio: non-blocking system calls on a socket that
// Asio's reactor watches, so that one readiness wait drains many datagrams
// and one sendmmsg carries a whole batch. Packets are sent with the
// don't-fragment bit (QUIC must not be fragmented), so a packet larger than
// the path fails with EMSGSIZE instead of being split. Runs of equal-sized
// packets leave in one system call by segmentation offload.
//
// A server's connection may get a socket of its own, connected to its
// client and bound to the server's port (connectTo): the kernel then hands
// that client's datagrams to it rather than to the server's socket, so the
// connection's loop reads them without a hand-over, and its sends skip the
// route lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "core/context.hpp"
#include "core/netaddr.hpp"

namespace marlevo::quic {

// A socket address as the kernel and ngtcp2 take it.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static SockAddr of(const AddrPort& ap);
  AddrPort addrPort() const;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool is6() const { return storage.ss_family == AF_INET6; }
  friend bool operator==(const SockAddr& a, const SockAddr& b);
};

struct OutPacket {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

class UdpSocket {
 public:
  // Binds to `local` exactly (port 0 picks one). A client socket also asks
  // the kernel to report ICMP errors (port unreachable as ECONNREFUSED)
  // although it stays unconnected. A server socket's port is bound so that
  // the sockets connectTo makes can share it (SO_REUSEPORT, which only the
  // same user can join); a port already bound still fails with "bind:
  // Address already in use".
  static Result<std::shared_ptr<UdpSocket>> open(asio::any_io_executor executor, const AddrPort& local,
                                                 bool client = false);
  // Takes an open, bound socket (from a caller's factory) and sets the same
  // path options on it.
  static Result<std::shared_ptr<UdpSocket>> adopt(asio::ip::udp::socket socket, bool client = true);
  // A second descriptor of this socket whose waits run on `executor`: a
  // server's connections on other loops send through it (only the first
  // descriptor is read).
  Result<std::shared_ptr<UdpSocket>> duplicate(asio::any_io_executor executor);
  // A new socket of this server socket's address, connected to `peer`, whose
  // waits run on `executor`. It keeps this socket's local() (the address a
  // connection's path was set up with). Fails where the port cannot be
  // shared (an adopted socket, or out of descriptors).
  Result<std::shared_ptr<UdpSocket>> connectTo(asio::any_io_executor executor, const SockAddr& peer);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  asio::any_io_executor executor() { return socket_.get_executor(); }
  const SockAddr& local() const { return local_; }

  struct Sent {
    std::size_t packets = 0;  // how many left
    bool blocked = false;     // the send buffer is full: wait writable
  };
  // Sends the packets to `dest` in order, in as few system calls as it can.
  // A failure is the system error, e.g. "sendmsg: Message too long".
  Result<Sent> send(const SockAddr& dest, std::span<const OutPacket> packets);

  // One waiting datagram into `buf` (truncated datagrams are dropped), or
  // nullopt when none waits. An error the kernel reported for an earlier
  // send (ECONNREFUSED) comes back here as "recvmsg: Connection refused".
  // With receive offload on, one call may return several datagrams of one
  // sender back to back: each `*segment` bytes long but the last (which may
  // be shorter). `segment` must then be given.
  Result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buf, SockAddr& from,
                                             std::size_t* segment = nullptr);
  // Asks the kernel to coalesce received datagrams (UDP_GRO): fewer system
  // calls per datagram. False when the kernel refuses.
  bool enableReceiveOffload();

  asio::awaitable<Status> waitReadable(Context ctx);
  // The same within a scope that a receive loop keeps for all its waits
  // (a scope per wait would allocate each time).
  asio::awaitable<Status> waitReadable(CancelScope& scope, Context ctx);
  asio::awaitable<Status> waitWritable(Context ctx);
  void close();
  bool isOpen() const { return socket_.is_open(); }

 private:
  UdpSocket(asio::ip::udp::socket socket, SockAddr local);
  asio::ip::udp::socket socket_;
  SockAddr local_;
  // Set when connected: packets to it go without an address, by the
  // socket's cached route.
  SockAddr peer_;
  // Generic segmentation offload (UDP_SEGMENT) until the kernel refuses it.
  bool gso_ = true;
  bool gro_ = false;
};

// Makes the unconnected socket of a client dial; the default binds
// 0.0.0.0:0 or [::]:0 to match the remote's family.
using SocketFactory =
    std::function<Result<std::shared_ptr<UdpSocket>>(asio::any_io_executor executor, bool ipv6)>;
Result<std::shared_ptr<UdpSocket>> systemSocket(asio::any_io_executor executor, bool ipv6);

}  // namespace marlevo::quic
