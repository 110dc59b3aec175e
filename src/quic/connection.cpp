#include "quic/connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/random.hpp"
#include "quic/callbacks.hpp"
#include "quic/tls_bridge.hpp"

namespace marlevo::quic {

namespace {

std::uint64_t nanos(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_cid randomCid() {
  ngtcp2_cid cid{};
  cid.datalen = kConnectionIdLength;
  (void)randomBytes({cid.data, cid.datalen});
  return cid;
}

}  // namespace

Connection::Connection(std::shared_ptr<Host> host, bool server, const SockAddr& remote, tls::SslPtr ssl, const TransportConfig& config)
    : host_(std::move(host)),
      server_(server),
      executor_(host_->socket().executor()),
      remote_(remote),
      ssl_(std::move(ssl)),
      config_(config),
      ctx_(Context::background().child()),
      changed_(executor_),
      timer_(executor_),
      packetSize_(std::max<std::size_t>(config.initialPacketSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE)) {}

Connection::~Connection() {
  if (ssl_) tls::quic::detachQuic(ssl_.get());
  if (conn_) ngtcp2_conn_del(conn_);
  ctx_.cancel(errs::closed());
}

const SockAddr& Connection::local() const { return host_->socket().local(); }

std::uint64_t Connection::now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Result<std::shared_ptr<Connection>> Connection::server(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                       const TransportConfig& config, const ServerInit& init,
                                                       const ApplicationFactory& app) {
  std::shared_ptr<Connection> c(new Connection(std::move(host), true, remote, std::move(ssl), config));
  if (auto s = c->init(init.clientScid, randomCid(), &init, app, init.token); !s) return fail(s.error());
  return c;
}

Result<std::shared_ptr<Connection>> Connection::client(std::shared_ptr<Host> host, const SockAddr& remote, tls::SslPtr ssl,
                                                       const TransportConfig& config, const ApplicationFactory& app,
                                                       std::span<const std::uint8_t> token) {
  std::shared_ptr<Connection> c(new Connection(std::move(host), false, remote, std::move(ssl), config));
  if (auto s = c->init(randomCid(), randomCid(), nullptr, app, token); !s) return fail(s.error());
  return c;
}

Status Connection::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ServerInit* srv,
                        const ApplicationFactory& appFactory, std::span<const std::uint8_t> token) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = packetSize_;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = nanos(config_.handshakeTimeout);
  settings.max_window = config_.maxConnectionWindow;
  settings.max_stream_window = config_.maxStreamWindow;
  if (!token.empty()) {
    settings.token.base = const_cast<std::uint8_t*>(token.data());
    settings.token.len = token.size();
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.streamWindow;
  params.initial_max_stream_data_bidi_remote = config_.streamWindow;
  params.initial_max_stream_data_uni = config_.streamWindow;
  params.initial_max_data = config_.connectionWindow;
  params.initial_max_streams_bidi = config_.maxIncomingBidiStreams;
  params.initial_max_streams_uni = config_.maxIncomingUniStreams;
  params.max_idle_timeout = nanos(config_.idleTimeout);
  params.max_datagram_frame_size = config_.datagrams ? kMaxDatagramFrame : 0;
  params.max_udp_payload_size = 1500;
  params.disable_active_migration = 1;
  if (srv) {
    params.original_dcid = srv->retried ? srv->originalDcid : srv->clientDcid;
    // ngtcp2 0.12 leaves these to the server application.
    params.initial_scid = scid;
    if (srv->retried) {
      params.retry_scid = srv->clientDcid;
      params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    (void)randomBytes(params.stateless_reset_token);
  }

  const SockAddr& local = host_->socket().local();
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(remote_.get());
  path.remote.addrlen = remote_.len;

  ngtcp2_callbacks cb = detail::connectionCallbacks(server_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, srv->version, &cb, &settings, &params,
                                            heap_.mem(), this)
                   : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                            heap_.mem(), this);
  if (rv != 0) {
    conn_ = nullptr;
    return fail(std::string("creating QUIC connection failed: ") + ngtcp2_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, ssl_.get());
  if (config_.keepAlive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(config_.keepAlive));

  std::uint8_t tp[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, tp, sizeof(tp));
  if (n < 0) return fail("encoding QUIC transport parameters failed");
  tlsBridge_ = std::make_unique<Tls>(*this);
  if (auto s = tls::quic::attachQuic(ssl_.get(), tlsBridge_.get(), {tp, static_cast<std::size_t>(n)}); !s) {
    return s;
  }

  if (appFactory) app_ = appFactory(*this);
  if (!app_) useRawStreams();
  return {};
}

std::vector<ngtcp2_cid> Connection::sourceIds() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ids.resize(ngtcp2_conn_get_scid(conn_, ids.data()));
  return ids;
}

bool Connection::issued(std::span<const std::uint8_t> dcid) const {
  // A handful at a time (the peer's active_connection_id_limit, retired
  // ones until they expire); more than fit here counts as not ours, which
  // only sends the datagram the long way, through the endpoint.
  std::array<ngtcp2_cid, 16> ids;
  if (ngtcp2_conn_get_num_scid(conn_) > ids.size()) return false;
  std::size_t n = ngtcp2_conn_get_scid(conn_, ids.data());
  return std::any_of(ids.begin(), ids.begin() + n, [&](const ngtcp2_cid& id) {
    return id.datalen == dcid.size() && std::memcmp(id.data, dcid.data(), dcid.size()) == 0;
  });
}

Status Connection::start() {
  writeNow();
  if (closed_) return fail(ctx_.cause());
  return {};
}


// --- reading -------------------------------------------------------------------------

void Connection::feed(const SockAddr& from, std::span<const std::uint8_t> packet) {
  if (closed_ || packet.empty()) return;
  const SockAddr& local = host_->socket().local();
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.get());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(from.get());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now());
  if (rv != 0) {
    handleLibError(rv);
    return;
  }
  // A validated new path (the client's NAT rebound) is where we send now.
  if (const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_)) remote_ = destinationOf(*cur);
  // Acknowledgements and MAX_DATA may have freed room for blocked streams.
  app_->onWritable(-1);
  scheduleWrite();
}

void Connection::networkError(const Error& err) {
  if (closed_) return;
  terminate(err, nullptr);
}


// --- closing -------------------------------------------------------------------------

void Connection::handleLibError(int rv) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      TransportError te;
      te.code = peer.error_code;
      te.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
      te.remote = true;
      if (peer.reason) te.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      terminate(transportError(std::move(te)), nullptr);
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(errs::idleTimeout(), nullptr);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(errs::handshakeTimeout(), nullptr);
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_CLOSING:
      terminate(transportError({NGTCP2_INTERNAL_ERROR, false, false, "connection dropped"}), nullptr);
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      Error local = tlsFailure_ ? tlsFailure_ : callbackFailure_;
      terminate(transportError({NGTCP2_CRYPTO_ERROR + alert, false, false, local ? local.text() : "TLS alert"}, local),
                &cc);
      return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE: {
      Error local = tlsFailure_ ? tlsFailure_ : callbackFailure_;
      if (appErrorCode_ && !tlsFailure_) {
        ngtcp2_connection_close_error_set_application_error(&cc, *appErrorCode_, nullptr, 0);
        terminate(transportError({*appErrorCode_, true, false, local ? local.text() : ""}, local), &cc);
        return;
      }
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      if (tlsFailure_) {
        // A failed first flight is a local TLS problem.
        terminate(local, nullptr);
        return;
      }
      terminate(transportError({NGTCP2_INTERNAL_ERROR, false, false, local ? local.text() : "callback failed"}, local),
                &cc);
      return;
    }
    default: {
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      terminate(transportError({cc.error_code, false, false, ngtcp2_strerror(rv)}), &cc);
      return;
    }
  }
}

void Connection::terminate(Error cause, const ngtcp2_connection_close_error* sendClose) {
  if (closed_) return;
  if (sendClose && conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = loopBatch(packetSize_ * kSendBatch).bytes.data();
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, packetSize_, sendClose, now());
    if (n > 0) {
      OutPacket p{buf, static_cast<std::size_t>(n)};
      (void)socket().send(destinationOf(ps.path), std::span<const OutPacket>(&p, 1));
    }
  }
  closed_ = true;
  pendingCount_ = 0;
  timer_.cancel();
  ctx_.cancel(cause);
  auto keep = shared_from_this();
  app_->onClosed(cause);
  changed_.notify();
  host_->connectionClosed(*this);
}

void Connection::setApplicationError(std::uint64_t code, Error err) {
  appErrorCode_ = code;
  callbackFailure_ = std::move(err);
}

Status Connection::updateKeys() {
  if (closed_) return fail(ctx_.cause());
  int rv = ngtcp2_conn_initiate_key_update(conn_, now());
  if (rv != 0) return fail(std::string("key update refused: ") + ngtcp2_strerror(rv));
  scheduleWrite();
  return {};
}

void Connection::close(std::uint64_t appError, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, appError, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  terminate(transportError({appError, true, false, std::string(reason)}, errs::closed()), &cc);
}

void Connection::closeTransport(std::uint64_t code, std::string_view reason) {
  if (closed_) return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_transport_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                    reason.size());
  terminate(transportError({code, false, false, std::string(reason)}, errs::closed()), &cc);
}

asio::awaitable<Status> Connection::handshake(Context ctx) {
  auto self = shared_from_this();
  while (!appStarted_) {
    if (closed_) co_return fail(ctx_.cause());
    if (auto s = co_await changed_.wait(ctx); !s) co_return s;
  }
  if (closed_) co_return fail(ctx_.cause());
  co_return Status{};
}

// --- datagrams ------------------------------------------------------------------------

bool Connection::peerSupportsDatagrams() const {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p && p->max_datagram_frame_size > 0;
}

std::size_t Connection::maxDatagramSize() const {
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // A DATAGRAM frame is a type byte, a length and the payload; the packet
  // around it a short header (flags, DCID, up to 4 bytes of packet number)
  // and the AEAD tag.
  auto varintLen = [](std::uint64_t v) -> std::size_t { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; };
  std::size_t byFrame = 0;
  if (p->max_datagram_frame_size > 3) {
    std::uint64_t f = p->max_datagram_frame_size - 1;
    byFrame = static_cast<std::size_t>(f - varintLen(f));
  }
  std::size_t udp = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), packetSize_);
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + (suite_ ? suite_->tagLen : 16) + 1 + 2;
  std::size_t byPacket = udp > overhead ? udp - overhead : 0;
  return std::min(byFrame, byPacket);
}

Status Connection::sendDatagram(std::span<const std::uint8_t> data) {
  std::span<const std::uint8_t> parts[] = {data};
  return sendDatagram(parts);
}

Status Connection::sendDatagram(std::span<const std::span<const std::uint8_t>> parts) {
  if (closed_) return fail(ctx_.cause());
  if (!peerSupportsDatagrams()) return fail(errs::datagramsUnsupported());
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  if (size > maxDatagramSize()) return fail(errs::datagramTooLarge());
  if (!dgramOut_.push(parts)) {
    ++dgramStats_.dropped;
    return {};
  }
  scheduleWrite();
  return {};
}

void Connection::countReceivedDatagram(bool kept) {
  ++dgramStats_.received;
  if (!kept) ++dgramStats_.overflow;
  changed_.notify();
}


// --- streams --------------------------------------------------------------------------

Result<std::int64_t> Connection::openBidiStream(void* user) {
  if (closed_) return fail(ctx_.cause());
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, user);
  if (rv != 0) return fail(std::string("opening stream failed: ") + ngtcp2_strerror(rv));
  return id;
}

std::uint64_t Connection::bidiStreamsLeft() const { return closed_ ? 0 : ngtcp2_conn_get_streams_bidi_left(conn_); }

Result<std::int64_t> Connection::openUniStream(void* user) {
  if (closed_) return fail(ctx_.cause());
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_uni_stream(conn_, &id, user);
  if (rv != 0) return fail(std::string("opening stream failed: ") + ngtcp2_strerror(rv));
  return id;
}

void Connection::consume(std::int64_t id, std::size_t bytes) {
  if (closed_ || bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void Connection::shutdownStream(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream(conn_, id, appError);
  scheduleWrite();
}

void Connection::shutdownStreamRead(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_read(conn_, id, appError);
  scheduleWrite();
}

void Connection::shutdownStreamWrite(std::int64_t id, std::uint64_t appError) {
  if (closed_) return;
  ngtcp2_conn_shutdown_stream_write(conn_, id, appError);
  scheduleWrite();
}


}  // namespace marlevo::quic
