// DNS messages over the four kinds of connection the router uses: the
// applications' flows on the local wire (TCP and UDP), the router's own
// through the tunnel on the remote wire, and host sockets. A datagram is
// one message; on a stream each message is preceded by its two-byte
// big-endian length.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "split/path.hpp"
#include "tcpip/stack.hpp"

namespace marlevo::split {

namespace errs {
const Error& invalidFrame();  // "invalid DNS frame"
}  // namespace errs

class MessageConn {
 public:
  virtual ~MessageConn() = default;
  // One message into buf (a stream's frame must hold 12..65535 bytes);
  // its length.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // One whole message.
  virtual asio::awaitable<Status> write(std::span<const std::uint8_t> message) = 0;
  virtual void close() = 0;
  // Closes the connection when ctx ends (from any thread), until dropped.
  [[nodiscard]] virtual Registration closeOnDone(const Context& ctx) = 0;
};
using MessageConnPtr = std::unique_ptr<MessageConn>;

MessageConnPtr messagesOver(tcpip::TCPConnPtr conn);
MessageConnPtr messagesOver(tcpip::UDPEndpointPtr endpoint);
// Host sockets live on `executor`, where their closing is posted.
MessageConnPtr messagesOver(HostSocket socket, asio::any_io_executor executor);

// Closes a host socket when ctx ends: posted to the socket's executor.
template <class Socket>
Registration closeSocketOnDone(const Context& ctx, const std::shared_ptr<Socket>& socket,
                               asio::any_io_executor executor);

}  // namespace marlevo::split

#include <boost/asio/post.hpp>

namespace marlevo::split {
template <class Socket>
Registration closeSocketOnDone(const Context& ctx, const std::shared_ptr<Socket>& socket,
                               asio::any_io_executor executor) {
  return ctx.onDone([weak = std::weak_ptr<Socket>(socket), executor] {
    asio::post(executor, [weak] {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
  });
}
}  // namespace marlevo::split
