// TLS over TCP with records moved in large runs. asio's ssl::stream passes
// every record through a BIO pair and a buffer of one record, one system
// call per record each way; here records are sealed straight into a buffer
// of our own and leave in one write of everything a caller hands over, and
// a read takes whatever the socket holds (up to 256 KiB) and opens as many
// records as fit the caller's buffer: one copy less each way, and a quarter
// of the system calls or fewer. The handshake runs over the same buffers, so
// nothing the peer sends right after it is left behind in another layer.
//
//   auto s = tls::RecordStream::server(serverCtx, std::move(socket));
//   if (auto ok = co_await (*s)->handshake(ctx, 10s); !ok) ...;
//   auto [ec, n] = co_await (*s)->readSome(buf);
//
// It is an Asio stream too (async_read_some, async_write_some), for Beast.
// One read and one write may be outstanding at once, on the connection's
// loop; records the TLS layer writes on its own while reading (a key
// update's answer) go out in order with the writes. The stream does not move
// (the SSL's BIOs point at it).
//
// Memory follows the traffic: a stream that waits for its peer holds no
// receive buffer (it waits for the socket to become readable first, and
// takes one only then), the buffer grows from 16 KiB while reads fill it,
// and the sealed-records buffers are sized to each write and let go once
// it has left. An idle connection costs its SSL and the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/async_mutex.hpp"
#include "core/context.hpp"
#include "tls/tls.hpp"

namespace marlevo::tls {

class RecordStream {
  struct Private {};

 public:
  static Result<std::unique_ptr<RecordStream>> server(const ServerContext& ctx, asio::ip::tcp::socket socket);
  static Result<std::unique_ptr<RecordStream>> client(const ClientContext& ctx, asio::ip::tcp::socket socket,
                                                      std::string_view serverName,
                                                      std::span<const std::uint8_t> echConfigList = {});
  RecordStream(Private, asio::ip::tcp::socket socket, SslPtr ssl);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Runs the handshake and finishHandshake(). Ends with
  // errs::handshakeTimeout() after `limit`, with ctx.cause() when ctx ends
  // first, else with the classified handshake error (tls/errors.hpp). The
  // socket stays open either way; the caller closes it.
  asio::awaitable<Status> handshake(const Context& ctx, std::chrono::steady_clock::duration limit);

  using executor_type = asio::ip::tcp::socket::executor_type;
  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() const { return ssl_.get(); }

  // At least one byte of application data, or the error (asio::error::eof
  // once the peer closed the TLS connection).
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(std::span<std::uint8_t> out);
  // Returns once a readSome() will find data, the end or an error without
  // waiting for the peer (bytes received but not yet opened count), so that
  // a caller can wait without holding a buffer.
  asio::awaitable<boost::system::error_code> waitReadable();
  // Bytes of buffer the stream holds now (receive and sealed records).
  std::size_t bufferBytes() const { return inSize_ + out_.capacity() + sending_.capacity(); }
  // Seals all of `data` and writes it; returns once the socket took it.
  asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeAll(std::span<const std::uint8_t> data);

  // The Asio stream operations (the first buffer of the sequence).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    auto b = *asio::buffer_sequence_begin(buffers);
    std::span<std::uint8_t> out(static_cast<std::uint8_t*>(b.data()), b.size());
    return run(readSome(out), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto b = *asio::buffer_sequence_begin(buffers);
    std::span<const std::uint8_t> in(static_cast<const std::uint8_t*>(b.data()), b.size());
    return run(writeAll(in), std::forward<Token>(token));
  }

 private:
  struct Bio;
  template <class Token>
  auto run(asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> op, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, auto op) {
          asio::co_spawn(get_executor(), std::move(op),
                         [h = std::move(handler)](std::exception_ptr e,
                                                  std::tuple<boost::system::error_code, std::size_t> r) mutable {
                           if (e) r = {asio::error::operation_aborted, 0};
                           std::move(h)(std::get<0>(r), std::get<1>(r));
                         });
        },
        token, std::move(op));
  }

  // Writes what the TLS layer queued; under writeMu_.
  asio::awaitable<boost::system::error_code> flush();
  // Lets the receive buffer go when it holds nothing and the socket had no
  // more.
  void releaseIdle();
  // Reads more from the socket into in_.
  asio::awaitable<boost::system::error_code> fill();
  boost::system::error_code sslError(int ret);

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  // Received bytes not yet taken by the TLS layer: in_[inStart_, inEnd_)
  // of inSize_ bytes (none while the stream waits for its peer).
  std::unique_ptr<std::uint8_t[]> in_;
  std::size_t inSize_ = 0;
  std::size_t inStart_ = 0;
  std::size_t inEnd_ = 0;
  // The size the next receive buffer gets; the last read left the socket
  // empty (a wait for it then holds no buffer).
  std::size_t readSize_;
  bool drained_ = true;
  bool eof_ = false;
  // Records sealed and not yet written, and those on the wire.
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> sending_;
  AsyncMutex writeMu_;
};

}  // namespace marlevo::tls
