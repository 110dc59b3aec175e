#include "tls/stream.hpp"

#include <boost/asio/ssl/error.hpp>

namespace marlevo::tls {

Result<TlsStream> serverStream(const ServerContext& ctx, asio::ip::tcp::socket socket) {
  auto ssl = ctx.newSession();
  if (!ssl) return fail(ssl.error());
  return TlsStream(std::move(socket), ssl->release());
}

Result<TlsStream> clientStream(const ClientContext& ctx, asio::ip::tcp::socket socket, std::string_view serverName,
                               std::span<const std::uint8_t> echConfigList) {
  auto ssl = ctx.newSession(serverName, echConfigList);
  if (!ssl) return fail(ssl.error());
  return TlsStream(std::move(socket), ssl->release());
}

asio::awaitable<Status> handshake(TlsStream& stream, const Context& ctx, std::chrono::steady_clock::duration limit) {
  SSL* ssl = stream.native_handle();
  Context bounded = ctx.withTimeout(limit);
  auto side = SSL_is_server(ssl) ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
  boost::system::error_code ec;
  {
    CancelScope scope(bounded, stream.get_executor());
    std::tie(ec) = co_await stream.async_handshake(side, scope.token());
  }
  bool expired = bounded.done();
  bounded.cancel();
  if (!ec) co_return finishHandshake(ssl);
  if (ctx.done()) co_return fail(ctx.cause());
  if (expired) co_return fail(errs::handshakeTimeout());
  if (ec.category() == asio::error::get_ssl_category()) {
    co_return fail(handshakeError(ssl, static_cast<std::uint32_t>(ec.value())));
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    co_return fail(wrap(errs::handshake(), "connection closed by peer"));
  }
  co_return fail(join(errs::handshake(), Error::fromSystem(ec)));
}

}  // namespace marlevo::tls
