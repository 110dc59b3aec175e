// TLS over TCP for coroutines: asio::ssl::stream over a BoringSSL connection
// made by a ServerContext or ClientContext, and a handshake bounded by a
// context and a time limit.
//
//   auto s = tls::serverStream(serverCtx, std::move(socket));
//   if (!s) ...;
//   if (auto ok = co_await tls::handshake(*s, ctx, 10s); !ok) ...;
//   tls::ConnectionState st = tls::connectionState(s->native_handle());
//
// After the handshake the stream is an ordinary Asio stream (Beast and the
// HTTP/2 session read and write it); native_handle() is the SSL. One read and
// one write may be outstanding at once, both on the connection's own loop.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/context.hpp"
#include "tls/tls.hpp"

namespace marlevo::tls {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

Result<TlsStream> serverStream(const ServerContext& ctx, asio::ip::tcp::socket socket);
Result<TlsStream> clientStream(const ClientContext& ctx, asio::ip::tcp::socket socket, std::string_view serverName,
                               std::span<const std::uint8_t> echConfigList = {});

// Runs the handshake (the side the stream was made for) and finishHandshake().
// Ends with errs::handshakeTimeout() after `limit`, with ctx.cause() when ctx
// ends first, else with the classified handshake error (tls/errors.hpp). The
// socket stays open either way; the caller closes it.
asio::awaitable<Status> handshake(TlsStream& stream, const Context& ctx, std::chrono::steady_clock::duration limit);

}  // namespace marlevo::tls
