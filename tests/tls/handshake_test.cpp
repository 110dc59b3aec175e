// Real TLS 1.3 handshakes over loopback TCP.
#include <atomic>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "fixture.hpp"

namespace marlevo::tls::testing {
namespace {

class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    exitKey_ = new CertifiedKey(cert("exit.example"));
    publicKey_ = new CertifiedKey(cert("public.example"));
  }
  static void TearDownTestSuite() {
    delete exitKey_;
    delete publicKey_;
  }
  static const CertifiedKey& exitKey() { return *exitKey_; }
  static const CertifiedKey& publicKey() { return *publicKey_; }

 private:
  static inline CertifiedKey* exitKey_ = nullptr;
  static inline CertifiedKey* publicKey_ = nullptr;
};

TEST_F(Handshake, EstablishesTLS13WithStateAndEqualExporter) {
  auto server = serverContext(serverConfig({.certificates = {exitKey()}}));
  auto client = clientContext(rootsOf({&exitKey()}));
  Outcome r = runPair(serverSide(server), clientSide(client, "exit.example"));
  ASSERT_TRUE(r.client.status) << textOf(r.client.status);
  ASSERT_TRUE(r.server.status) << textOf(r.server.status);

  for (const Side* s : {&r.client, &r.server}) {
    EXPECT_TRUE(s->state.handshakeComplete);
    EXPECT_EQ(s->state.version, TLS1_3_VERSION);
    EXPECT_NE(s->state.cipherSuite, 0);
    EXPECT_EQ(s->state.alpn, "h2");
    EXPECT_EQ(s->state.serverName, "exit.example");
    EXPECT_FALSE(s->state.echAccepted);
  }
  ASSERT_EQ(r.client.state.peerCertificates.size(), 1u);
  EXPECT_EQ(r.client.state.peerCertificates[0].fingerprint(), exitKey().leaf().fingerprint());
  EXPECT_TRUE(r.server.state.peerCertificates.empty());

  ASSERT_EQ(r.client.trace.size(), 12u);
  EXPECT_EQ(r.client.trace, r.server.trace);
  // A second connection exports different material.
  Outcome again = runPair(serverSide(server), clientSide(client, "exit.example"));
  ASSERT_TRUE(again.client.status);
  EXPECT_NE(again.client.trace, r.client.trace);
}

TEST_F(Handshake, ALPNServerPreferenceAndMismatch) {
  struct Case {
    std::vector<std::string> server;
    std::vector<std::string> client;
    bool requireALPN;
    std::string want;  // negotiated protocol, or the client's error text
    std::string serverWant;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, true, "h2", "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, true, "http/1.1", "http/1.1"},
      {{"h2"}, {"http/1.1"}, true, "no common application protocol", "no common application protocol"},
      // A server without ALPN selects nothing: refused only when required.
      {{}, {"h2"}, true, "no common application protocol", ""},
      {{}, {"h2"}, false, "", ""},
      {{"h3"}, {}, true, "", ""},
  };
  auto cfg = serverConfig({.certificates = {exitKey()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto server = serverContext(cfg, c.server);
    auto client = clientContext(rootsOf({&exitKey()}), c.client, c.requireALPN);
    Outcome r = runPair(serverSide(server), clientSide(client, "exit.example"));
    if (r.client.status) {
      EXPECT_EQ(r.client.state.alpn, c.want);
    } else {
      EXPECT_EQ(r.client.status.error().text(), c.want);
      EXPECT_TRUE(is(r.client.status.error(), errs::noApplicationProtocol()));
    }
    if (r.server.status) {
      EXPECT_EQ(r.server.state.alpn, c.serverWant);
    } else {
      EXPECT_EQ(r.server.status.error().text(), c.serverWant);
    }
  }
}

// A BoringSSL client made here, outside the adapter, with its own limits.
MakeStream rawClient(std::uint16_t maxVersion, std::atomic<int>* tickets) {
  return [=](tcp::socket s) -> Result<TlsStream> {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
    static std::atomic<int>* counter = nullptr;
    counter = tickets;
    SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL*, SSL_SESSION*) {
      if (counter) ++*counter;
      return 0;
    });
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_tlsext_host_name(ssl, "exit.example");
    static const std::uint8_t alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl, alpn, sizeof alpn);
    return TlsStream(std::move(s), ssl);
  };
}

TEST_F(Handshake, ServerRefusesTLS12AndSendsNoTickets) {
  auto server = serverContext(serverConfig({.certificates = {exitKey()}}));

  Outcome old = runPair(serverSide(server), rawClient(TLS1_2_VERSION, nullptr));
  ASSERT_FALSE(old.server.status);
  EXPECT_EQ(old.server.status.error().text(), "TLS handshake failed: unsupported protocol");
  EXPECT_TRUE(is(old.server.status.error(), errs::handshake()));
  ASSERT_FALSE(old.client.status);
  EXPECT_EQ(old.client.status.error().text(), "TLS handshake failed: tlsv1 alert protocol version");

  std::atomic<int> tickets = 0;
  Outcome fresh = runPair(serverSide(server), rawClient(TLS1_3_VERSION, &tickets));
  ASSERT_TRUE(fresh.client.status) << textOf(fresh.client.status);
  ASSERT_TRUE(fresh.server.status) << textOf(fresh.server.status);
  EXPECT_EQ(tickets.load(), 0);
}

TEST_F(Handshake, CertificateFailuresAreClassified) {
  auto other = cert("exit.example");
  auto expired = cert("exit.example", nullptr, false, std::chrono::seconds(-60));
  auto ipCert = cert("127.0.0.1");
  struct Case {
    const char* name;
    const CertifiedKey* served;
    const CertifiedKey* trusted;
    std::string dial;
    int code;  // X509_V_OK: success
    std::string text;
  };
  const Case cases[] = {
      {"trusted", &exitKey(), &exitKey(), "exit.example", X509_V_OK, ""},
      {"untrusted", &exitKey(), &other, "exit.example", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
       "certificate verification failed: self signed certificate"},
      {"wrong name", &exitKey(), &exitKey(), "other.example", X509_V_ERR_HOSTNAME_MISMATCH,
       "certificate verification failed: certificate is not valid for \"other.example\""},
      {"expired", &expired, &expired, "exit.example", X509_V_ERR_CERT_HAS_EXPIRED,
       "certificate verification failed: certificate has expired"},
      {"IP literal", &ipCert, &ipCert, "127.0.0.1", X509_V_OK, ""},
      {"other IP", &ipCert, &ipCert, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH,
       "certificate verification failed: certificate is not valid for \"127.0.0.2\""},
      {"DNS cert for an IP", &exitKey(), &exitKey(), "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH,
       "certificate verification failed: certificate is not valid for \"127.0.0.1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serverContext(serverConfig({.certificates = {*c.served}}));
    auto client = clientContext(rootsOf({c.trusted}));
    Outcome r = runPair(serverSide(server), clientSide(client, c.dial));
    if (c.code == X509_V_OK) {
      EXPECT_TRUE(r.client.status) << textOf(r.client.status);
      EXPECT_TRUE(r.server.status) << textOf(r.server.status);
      continue;
    }
    ASSERT_FALSE(r.client.status);
    const Error& e = r.client.status.error();
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(is(e, errs::certificate()));
    ASSERT_NE(as<VerifyFailure>(e), nullptr);
    EXPECT_EQ(as<VerifyFailure>(e)->code, c.code);
    // The server learns of it by the client's alert.
    EXPECT_FALSE(r.server.status);
  }

  // A served chain verifies up to an intermediate that is trusted by itself.
  auto root = cert("root.example", nullptr, true);
  auto mid = cert("mid.example", &root, true);
  auto leaf = cert("exit.example", &mid);
  auto server = serverContext(serverConfig({.certificates = {leaf}}));
  auto client = clientContext(Roots::fromCertificates(std::vector<Certificate>{mid.leaf()}));
  Outcome r = runPair(serverSide(server), clientSide(client, "exit.example"));
  ASSERT_TRUE(r.client.status) << textOf(r.client.status);
  EXPECT_EQ(r.client.state.peerCertificates.size(), 3u);
}

TEST_F(Handshake, ServerNamePicksCertificateAndReloadSwaps) {
  auto both = serverConfig({.certificates = {publicKey(), exitKey()}});
  auto onlyExit = serverConfig({.certificates = {exitKey()}});
  std::shared_ptr<const ServerConfig> current = both;
  auto server = ServerContext::make([&current] { return current; }, {"h2"});
  ASSERT_TRUE(server);
  auto client = clientContext(rootsOf({&publicKey(), &exitKey()}));

  struct Case {
    std::string dial;
    const CertifiedKey* want;  // null: refused for the name
  };
  for (const Case& c : {Case{"exit.example", &exitKey()}, Case{"public.example", &publicKey()},
                        Case{"unknown.example", nullptr}}) {
    SCOPED_TRACE(c.dial);
    Outcome r = runPair(serverSide(*server), clientSide(client, c.dial));
    if (!c.want) {
      // The first certificate answers an unknown name; it does not cover it.
      ASSERT_FALSE(r.client.status);
      EXPECT_EQ(as<VerifyFailure>(r.client.status.error())->code, X509_V_ERR_HOSTNAME_MISMATCH);
      continue;
    }
    ASSERT_TRUE(r.client.status) << textOf(r.client.status);
    EXPECT_EQ(r.client.state.peerCertificates.at(0).fingerprint(), c.want->leaf().fingerprint());
    EXPECT_EQ(r.server.state.serverName, c.dial);
  }

  // A reload: the next connection takes the new configuration.
  current = onlyExit;
  Outcome r = runPair(serverSide(*server), clientSide(client, "public.example"));
  ASSERT_FALSE(r.client.status);
  EXPECT_EQ(as<VerifyFailure>(r.client.status.error())->code, X509_V_ERR_HOSTNAME_MISMATCH);
}

// A client pinning an old and a renewed certificate of one name (as during
// a certificate rotation) accepts either, whichever the store met first,
// and still refuses a third of that name; the verifier alone agrees.
TEST_F(Handshake, PinnedCertificatesOfOneNameEachVerify) {
  const CertifiedKey old = cert("exit.example"), renewed = cert("exit.example"), other = cert("exit.example");
  auto client = clientContext(rootsOf({&old, &renewed}));
  struct Case {
    const char* name;
    const CertifiedKey* served;
    bool trusted;
  };
  for (const Case& c : {Case{"the first pinned", &old, true}, Case{"the second pinned", &renewed, true},
                        Case{"an unpinned one", &other, false}}) {
    SCOPED_TRACE(c.name);
    auto server = serverContext(serverConfig({.certificates = {*c.served}}));
    Outcome r = runPair(serverSide(server), clientSide(client, "exit.example"));
    EXPECT_EQ(bool(r.client.status), c.trusted) << textOf(r.client.status);
    Status direct = verifyCertificate(c.served->leaf(), {}, rootsOf({&old, &renewed}), "exit.example",
                                      std::chrono::system_clock::now());
    EXPECT_EQ(bool(direct), c.trusted) << textOf(direct);
  }
}

TEST_F(Handshake, TimeLimitAndContextEndTheHandshake) {
  // A peer that accepts and never answers.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket held(io);
  acceptor.async_accept(held, [](boost::system::error_code) {});
  auto client = clientContext(rootsOf({&exitKey()}));

  struct Case {
    const char* name;
    bool cancel;
    std::string want;
  };
  for (const Case& c : {Case{"limit", false, "TLS handshake timeout"}, Case{"context", true, "dial abandoned"}}) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::background().child();
    Status result;
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket sock(io);
          co_await sock.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
          auto s = clientStream(client, std::move(sock), "exit.example");
          if (c.cancel) {
            asio::post(io, [&] { ctx.cancel(Error::make("dial abandoned")); });
            result = co_await handshake(*s, ctx, 10s);
          } else {
            result = co_await handshake(*s, ctx, 200ms);
          }
        },
        asio::detached);
    io.restart();
    io.run_for(5s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

}  // namespace
}  // namespace marlevo::tls::testing
