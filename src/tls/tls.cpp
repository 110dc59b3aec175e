#include "tls/tls.hpp"

#include <mutex>

#include <openssl/err.h>
#include <openssl/hpke.h>
#include <openssl/mem.h>
#include <openssl/pool.h>
#include <openssl/x509.h>

#include "tls/internal.hpp"

namespace marlevo::tls {

namespace detail {

namespace {

void freeSessionData(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionData*>(ptr); }

int sessionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSessionData);
  return index;
}

}  // namespace

void attach(SSL* ssl, std::unique_ptr<SessionData> data) { SSL_set_ex_data(ssl, sessionIndex(), data.release()); }

SessionData* sessionData(const SSL* ssl) { return static_cast<SessionData*>(SSL_get_ex_data(ssl, sessionIndex())); }

// The server side's BoringSSL callbacks; they reach into ServerConfig.
struct ServerHooks {
  static enum ssl_select_cert_result_t selectCertificate(const SSL_CLIENT_HELLO* hello);
  static int selectALPN(SSL* ssl, const std::uint8_t** out, std::uint8_t* outLen, const std::uint8_t* in,
                        unsigned inLen, void* arg);
};

}  // namespace detail

namespace {

constexpr std::size_t kMaxEchKeys = 64;

Result<Bytes> alpnWire(const std::vector<std::string>& protocols) {
  Bytes out;
  for (const std::string& p : protocols) {
    if (p.empty() || p.size() > 255) return fail("invalid ALPN protocol \"" + p + "\"");
    out.push_back(static_cast<std::uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// TLS 1.3 only and nothing to resume: every connection is a full handshake.
bool baseSettings(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) && SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
}

Error sslFailure(std::string_view what) {
  std::uint32_t e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error::make(std::string(what));
  return Error::make(std::string(what) + ": " + detail::reasonText(e));
}

}  // namespace

// Server configuration

struct ServerConfig::Impl {
  bssl::UniquePtr<SSL_CTX> ctx;
  std::vector<CertifiedKey> certificates;
  // Each chain as BoringSSL serves it, built once.
  std::vector<std::vector<bssl::UniquePtr<CRYPTO_BUFFER>>> chains;
  std::vector<EchKey> echKeys;
  std::function<Status(const ClientHello&)> onClientHello;
  const Clock* clock = nullptr;

  // The ECH keys installed in ctx, as a bit per key; retirement changes the
  // set at most once per key, so keys are rebuilt rarely.
  std::mutex echMu;
  std::uint64_t installed = 0;

  std::uint64_t activeKeys() const {
    SystemTime now = clock ? clock->now() : std::chrono::system_clock::now();
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < echKeys.size(); ++i) {
      if (!echKeys[i].retireAt || *echKeys[i].retireAt > now) mask |= std::uint64_t{1} << i;
    }
    return mask;
  }

  // Installs the keys offered now. SSL_CTX_set1_ech_keys is safe while other
  // connections of ctx run; each takes the keys it finds when its hello arrives.
  Status refreshEch() {
    if (echKeys.empty()) return {};
    std::uint64_t mask = activeKeys();
    std::lock_guard lock(echMu);
    if (mask == installed) return {};
    bssl::UniquePtr<SSL_ECH_KEYS> keys(SSL_ECH_KEYS_new());
    if (!keys) return fail("out of memory");
    for (std::size_t i = 0; i < echKeys.size(); ++i) {
      if (!(mask & (std::uint64_t{1} << i))) continue;
      const EchKey& k = echKeys[i];
      bssl::ScopedEVP_HPKE_KEY hpke;
      if (!EVP_HPKE_KEY_init(hpke.get(), EVP_hpke_x25519_hkdf_sha256(), k.privateKey.data(), k.privateKey.size()) ||
          !SSL_ECH_KEYS_add(keys.get(), k.retry, k.config.data(), k.config.size(), hpke.get())) {
        return fail(sslFailure("invalid ECH key"));
      }
    }
    if (!SSL_CTX_set1_ech_keys(ctx.get(), keys.get())) return fail(sslFailure("installing ECH keys failed"));
    installed = mask;
    return {};
  }
};

ServerConfig::ServerConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConfig::~ServerConfig() = default;

const std::vector<CertifiedKey>& ServerConfig::certificates() const { return impl_->certificates; }
const std::vector<EchKey>& ServerConfig::echKeys() const { return impl_->echKeys; }

Bytes ServerConfig::echConfigList() const {
  std::uint64_t mask = impl_->activeKeys();
  std::vector<Bytes> configs;
  for (std::size_t i = 0; i < impl_->echKeys.size(); ++i) {
    if (mask & (std::uint64_t{1} << i)) configs.push_back(impl_->echKeys[i].config);
  }
  return tls::echConfigList(configs);
}

Result<std::shared_ptr<const ServerConfig>> ServerConfig::make(Options options) {
  auto impl = std::make_unique<Impl>();
  if (options.certificates.empty()) return fail("TLS server configuration needs a certificate");
  for (const CertifiedKey& ck : options.certificates) {
    if (ck.chain.empty() || !ck.chain.front() || !ck.key) return fail("TLS server configuration needs a certificate");
    bool match = X509_check_private_key(ck.leaf().get(), ck.key.get()) == 1;
    ERR_clear_error();
    if (!match) return fail("private key does not match certificate");
    std::vector<bssl::UniquePtr<CRYPTO_BUFFER>> chain;
    for (const Certificate& c : ck.chain) {
      Bytes der = c.der();
      chain.emplace_back(CRYPTO_BUFFER_new(der.data(), der.size(), nullptr));
      if (!chain.back()) return fail("out of memory");
    }
    impl->chains.push_back(std::move(chain));
  }
  if (options.echKeys.size() > kMaxEchKeys) return fail("too many ECH keys");
  bool lastingRetry = false;
  for (const EchKey& k : options.echKeys) {
    if (auto s = checkEchKey(k); !s) return fail(s.error());
    lastingRetry = lastingRetry || (k.retry && !k.retireAt);
  }
  // BoringSSL refuses a key set without a retry configuration.
  if (!options.echKeys.empty() && !lastingRetry) return fail("ECH keys need a retry key that does not retire");

  impl->ctx.reset(SSL_CTX_new(TLS_method()));
  if (!impl->ctx || !baseSettings(impl->ctx.get())) return fail(sslFailure("creating TLS context failed"));
  SSL_CTX_set_select_certificate_cb(impl->ctx.get(), detail::ServerHooks::selectCertificate);
  SSL_CTX_set_alpn_select_cb(impl->ctx.get(), detail::ServerHooks::selectALPN, nullptr);

  impl->certificates = std::move(options.certificates);
  impl->echKeys = std::move(options.echKeys);
  impl->onClientHello = std::move(options.onClientHello);
  impl->clock = options.clock;
  if (auto s = impl->refreshEch(); !s) return fail(s.error());
  return std::shared_ptr<const ServerConfig>(new ServerConfig(std::move(impl)));
}

namespace detail {

enum ssl_select_cert_result_t ServerHooks::selectCertificate(const SSL_CLIENT_HELLO* hello) {
  SSL* ssl = hello->ssl;
  SessionData* d = sessionData(ssl);
  if (!d || !d->config) return ssl_select_cert_error;
  const ServerConfig::Impl& cfg = *d->config->impl_;
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string_view name = sni ? sni : "";
  if (cfg.onClientHello) {
    Status s;
    try {
      s = cfg.onClientHello(ClientHello{name, SSL_ech_accepted(ssl) == 1});
    } catch (...) {
      s = fail("client hello check failed");
    }
    if (!s) {
      d->helloError = s.error();
      return ssl_select_cert_error;
    }
  }
  std::size_t pick = 0;
  for (std::size_t i = 0; !name.empty() && i < cfg.certificates.size(); ++i) {
    if (cfg.certificates[i].leaf().matchesHost(name)) {
      pick = i;
      break;
    }
  }
  const auto& chain = cfg.chains[pick];
  std::vector<CRYPTO_BUFFER*> bufs;
  bufs.reserve(chain.size());
  for (const auto& b : chain) bufs.push_back(b.get());
  if (!SSL_set_chain_and_key(ssl, bufs.data(), bufs.size(), cfg.certificates[pick].key.get(), nullptr)) {
    return ssl_select_cert_error;
  }
  return ssl_select_cert_success;
}

int ServerHooks::selectALPN(SSL* ssl, const std::uint8_t** out, std::uint8_t* outLen, const std::uint8_t* in,
                            unsigned inLen, void*) {
  const SessionData* d = sessionData(ssl);
  if (!d || !d->alpn || d->alpn->empty()) return SSL_TLSEXT_ERR_NOACK;
  // Server preference: the first of ours that the client offers.
  const Bytes& ours = *d->alpn;
  for (std::size_t i = 0; i < ours.size(); i += 1 + ours[i]) {
    std::span<const std::uint8_t> p(ours.data() + i + 1, ours[i]);
    for (unsigned j = 0; j < inLen; j += 1 + in[j]) {
      std::uint8_t n = in[j];
      if (j + 1 + n > inLen) break;
      if (n == p.size() && std::equal(p.begin(), p.end(), in + j + 1)) {
        *out = in + j + 1;
        *outLen = n;
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace detail

// Server context

struct ServerContext::Impl {
  ServerConfigProvider provider;
  std::shared_ptr<const Bytes> alpn;
};

Result<ServerContext> ServerContext::make(ServerConfigProvider provider, std::vector<std::string> alpn) {
  if (!provider) return fail("TLS server needs a configuration provider");
  auto wire = alpnWire(alpn);
  if (!wire) return fail(wire.error());
  ServerContext c;
  c.impl_ = std::make_shared<const Impl>(Impl{std::move(provider), std::make_shared<const Bytes>(std::move(*wire))});
  return c;
}

Result<SslPtr> ServerContext::newSession() const {
  std::shared_ptr<const ServerConfig> config = impl_->provider();
  if (!config) return fail("no TLS server configuration");
  if (auto s = config->impl_->refreshEch(); !s) return fail(s.error());
  SslPtr ssl(SSL_new(config->impl_->ctx.get()));
  if (!ssl) return fail(sslFailure("creating TLS connection failed"));
  auto d = std::make_unique<detail::SessionData>();
  d->server = true;
  d->config = std::move(config);
  d->alpn = impl_->alpn;
  detail::attach(ssl.get(), std::move(d));
  SSL_set_accept_state(ssl.get());
  return ssl;
}

// Client context

struct ClientContext::Impl {
  bssl::UniquePtr<SSL_CTX> ctx;
  bool requireALPN = false;
};

Result<ClientContext> ClientContext::make(ClientConfig config) {
  Roots roots;
  if (config.roots) {
    roots = *config.roots;
  } else {
    auto sys = Roots::system();
    if (!sys) return fail(sys.error());
    roots = *sys;
  }
  if (!roots.get()) return fail("TLS client needs trust roots");
  auto wire = alpnWire(config.alpn);
  if (!wire) return fail(wire.error());

  auto impl = std::make_shared<Impl>();
  impl->ctx.reset(SSL_CTX_new(TLS_method()));
  if (!impl->ctx || !baseSettings(impl->ctx.get()) || !SSL_CTX_set1_verify_cert_store(impl->ctx.get(), roots.get()) ||
      (!wire->empty() && SSL_CTX_set_alpn_protos(impl->ctx.get(), wire->data(), wire->size()) != 0)) {
    return fail(sslFailure("creating TLS context failed"));
  }
  SSL_CTX_set_verify(impl->ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(
      impl->ctx.get(), [](X509_STORE_CTX* ctx, void*) { return detail::verifyChain(ctx); }, nullptr);
  impl->requireALPN = config.requireALPN && !wire->empty();
  ClientContext c;
  c.impl_ = std::move(impl);
  return c;
}

Result<SslPtr> ClientContext::newSession(std::string_view serverName, std::span<const std::uint8_t> echConfigList) const {
  if (serverName.empty()) return fail("TLS client needs a server name");
  if (serverName.find('\0') != std::string_view::npos) return fail("invalid server name");
  SslPtr ssl(SSL_new(impl_->ctx.get()));
  if (!ssl) return fail(sslFailure("creating TLS connection failed"));
  std::string name(serverName);
  // An IP literal is verified but never sent as a server name.
  if (!detail::isIPLiteral(name) && !SSL_set_tlsext_host_name(ssl.get(), name.c_str())) {
    return fail(sslFailure("invalid server name"));
  }
  if (!detail::setVerifyName(SSL_get0_param(ssl.get()), name)) return fail(sslFailure("invalid server name"));
  if (!echConfigList.empty()) {
    if (!SSL_set1_ech_config_list(ssl.get(), echConfigList.data(), echConfigList.size())) {
      ERR_clear_error();
      return fail("invalid ECH configuration list");
    }
    // BoringSSL would go on without ECH and send the name in the clear.
    if (!detail::hasSupportedEchConfig(echConfigList)) return fail(errs::echUnsupported());
  }
  auto d = std::make_unique<detail::SessionData>();
  d->serverName = std::move(name);
  d->requireALPN = impl_->requireALPN;
  d->offeredECH = !echConfigList.empty();
  detail::attach(ssl.get(), std::move(d));
  SSL_set_connect_state(ssl.get());
  return ssl;
}

// Connection state

Status finishHandshake(const SSL* ssl) {
  const detail::SessionData* d = detail::sessionData(ssl);
  // A rejected offer fails in BoringSSL; this catches a list it did not offer.
  if (d && !d->server && d->offeredECH && !SSL_ech_accepted(ssl)) return fail(errs::echUnsupported());
  if (d && !d->server && d->requireALPN) {
    const std::uint8_t* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    if (n == 0) return fail(errs::noApplicationProtocol());
  }
  return {};
}

ConnectionState connectionState(const SSL* ssl) {
  ConnectionState st;
  st.handshakeComplete = SSL_in_init(ssl) == 0;
  st.version = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.cipherSuite = SSL_CIPHER_get_protocol_id(c);
  const std::uint8_t* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(ssl, &p, &n);
  st.alpn.assign(reinterpret_cast<const char*>(p), n);
  const detail::SessionData* d = detail::sessionData(ssl);
  if (d && !d->server) {
    st.serverName = d->serverName;
  } else if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
    st.serverName = sni;
  }
  st.echAccepted = SSL_ech_accepted(ssl) == 1;
  if (STACK_OF(X509)* chain = SSL_get_peer_full_cert_chain(ssl)) {
    for (std::size_t i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      X509_up_ref(x);
      st.peerCertificates.emplace_back(bssl::UniquePtr<X509>(x));
    }
  }
  return st;
}

Result<Bytes> exportKeyingMaterial(const SSL* ssl, std::string_view label, std::size_t length) {
  if (SSL_in_init(ssl) || SSL_version(ssl) != TLS1_3_VERSION) return fail("keying material needs a TLS 1.3 connection");
  Bytes out(length);
  if (!SSL_export_keying_material(const_cast<SSL*>(ssl), out.data(), out.size(), label.data(), label.size(), nullptr,
                                  0, 0)) {
    return fail(sslFailure("exporting keying material failed"));
  }
  return out;
}

// In-memory handshake

PairResult handshakeInMemory(SSL* client, SSL* server) {
  BIO* a = nullptr;
  BIO* b = nullptr;
  if (!BIO_new_bio_pair(&a, 0, &b, 0)) return {fail("out of memory"), fail("out of memory")};
  SSL_set_bio(client, a, a);
  SSL_set_bio(server, b, b);

  struct Side {
    SSL* ssl;
    bool done = false;
    Status result;
  };
  Side sides[2] = {{client, false, {}}, {server, false, {}}};
  // A TLS 1.3 handshake takes a few flights; a bound keeps a stalled pair
  // from spinning.
  for (int round = 0; round < 16 && !(sides[0].done && sides[1].done); ++round) {
    for (Side& s : sides) {
      if (s.done) continue;
      ERR_clear_error();
      int r = SSL_do_handshake(s.ssl);
      if (r == 1) {
        s.done = true;
        s.result = finishHandshake(s.ssl);
        continue;
      }
      int e = SSL_get_error(s.ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
      s.done = true;
      if (e == SSL_ERROR_SSL) {
        s.result = fail(lastHandshakeError(s.ssl));
      } else {
        ERR_clear_error();
        s.result = fail(wrap(errs::handshake(), "connection closed by peer"));
      }
    }
  }
  for (Side& s : sides) {
    if (!s.done) s.result = fail(wrap(errs::handshake(), "connection closed by peer"));
  }
  return {sides[0].result, sides[1].result};
}

}  // namespace marlevo::tls
