#include "http/h3/client.hpp"

#include <boost/asio/post.hpp>

#include "http/h3/session.hpp"

namespace marlevo::http::h3 {

using detail::Session;
using detail::StreamState;

ClientExchange::ClientExchange(std::shared_ptr<quic::Connection> conn, std::shared_ptr<StreamState> st, Context ctx)
    : conn_(std::move(conn)), st_(std::move(st)), ctx_(std::move(ctx)) {
  body_ = std::make_shared<detail::StreamBody>(conn_, st_);
}

ClientExchange::~ClientExchange() = default;

std::int64_t ClientExchange::streamId() const { return st_->id; }

asio::awaitable<Result<ClientResponse>> ClientExchange::response() {
  auto conn = conn_;
  auto st = st_;
  co_return co_await detail::onLoop<Result<ClientResponse>>(
      conn->executor(), [&]() -> asio::awaitable<Result<ClientResponse>> {
        for (;;) {
          if (st->headDone) {
            if (st->headerTooLarge) co_return fail(http::errs::headersTooLarge());
            if (st->status < 200 || st->status > 999) co_return fail("malformed HTTP/3 response status");
            co_return ClientResponse{st->status, st->headers, body_};
          }
          if (st->error) co_return fail(st->error);
          if (st->closed) co_return fail(http::errs::streamClosed());
          if (ctx_.done()) co_return fail(ctx_.err());
          if (auto s = co_await conn->changed().wait(ctx_); !s) co_return fail(s.error());
        }
      });
}

asio::awaitable<Result<std::size_t>> ClientExchange::write(std::span<const std::uint8_t> data) {
  co_return co_await detail::writeBody(conn_, st_, data);
}

void ClientExchange::closeRequest(Error err) {
  auto run = [conn = conn_, st = st_, err] {
    Session* s = Session::of(*conn);
    if (!s || st->closed) return;
    if (err) {
      s->abort(*st, kH3RequestCancelled, err);
      return;
    }
    st->txEnd = true;
    s->resume(*st);
  };
  detail::runOnLoop(conn_->executor(), run);
}

Status ClientExchange::sendDatagram(std::span<const std::span<const std::uint8_t>> parts) {
  return detail::sendDatagram(conn_, st_, parts);
}

asio::awaitable<Status> ClientExchange::receiveDatagram(Context ctx, Bytes& out) {
  co_return co_await detail::receiveDatagram(conn_, st_, std::move(ctx), out);
}

asio::awaitable<Status> ClientExchange::receiveDatagrams(Context ctx, std::size_t max, DatagramSink& sink) {
  co_return co_await detail::receiveDatagrams(conn_, st_, std::move(ctx), max, sink);
}

std::size_t ClientExchange::maxDatagramSize() const { return detail::maxDatagramSize(*conn_, *st_); }

void ClientExchange::reset(std::uint64_t code) { detail::resetStream(conn_, st_, code); }

ClientConnection::ClientConnection(Private, std::shared_ptr<quic::Connection> conn) : conn_(std::move(conn)) {}

ClientConnection::~ClientConnection() = default;

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> ClientConnection::connect(Context ctx, AddrPort remote,
                                                                                    tls::ClientContext tls,
                                                                                    ClientOptions options) {
  std::size_t maxHeader = options.maxResponseHeaderBytes;
  options.quic.application = [maxHeader](quic::Connection& c) -> std::shared_ptr<quic::Application> {
    Session::Options so;
    so.server = false;
    so.maxHeaderBytes = maxHeader;
    so.context = c.context();
    return std::make_shared<Session>(c, std::move(so));
  };
  auto c = co_await quic::dial(ctx, remote, std::move(tls), std::move(options.quic));
  if (!c) co_return fail(c.error());
  if ((*c)->tlsState().alpn != "h3") {
    (*c)->closeTransport(0x178, "no h3");  // no_application_protocol
    co_return fail(tls::errs::noApplicationProtocol());
  }
  co_return std::make_shared<ClientConnection>(Private{}, std::move(*c));
}

asio::awaitable<Result<std::shared_ptr<ClientExchange>>> ClientConnection::start(Context ctx, ClientRequest request) {
  auto conn = conn_;
  co_return co_await detail::onLoop<Result<std::shared_ptr<ClientExchange>>>(
      conn->executor(), [&]() -> asio::awaitable<Result<std::shared_ptr<ClientExchange>>> {
        Session* s = Session::of(*conn);
        if (!s) co_return fail(http::errs::streamClosed());
        // The server grants streams as earlier ones close.
        while (!conn->closed() && conn->bidiStreamsLeft() == 0) {
          if (auto w = co_await conn->changed().wait(ctx); !w) co_return fail(w.error());
        }
        auto st = s->submitRequest(request);
        if (!st) co_return fail(st.error());
        // The exchange ends with its context.
        std::shared_ptr<StreamState> state = *st;
        auto ex = std::shared_ptr<ClientExchange>(new ClientExchange(conn, state, ctx));
        Context exCtx = ctx;
        ex->onDone_ = exCtx.onDone([conn, state, exCtx] {
          asio::post(conn->executor(), [conn, state, exCtx] {
            if (Session* ss = Session::of(*conn); ss && !state->closed) {
              ss->abort(*state, kH3RequestCancelled, exCtx.err());
            }
          });
        });
        co_return ex;
      });
}

std::optional<Settings> ClientConnection::peerSettings() const { return detail::peerSettings(*conn_); }

asio::awaitable<Result<Settings>> ClientConnection::waitPeerSettings(Context ctx) {
  co_return co_await detail::waitPeerSettings(conn_, std::move(ctx));
}

void ClientConnection::close(std::uint64_t code) {
  detail::runOnLoop(conn_->executor(), [conn = conn_, code] { conn->close(code); });
}

}  // namespace marlevo::http::h3
