// ECH material and ECH handshakes: accepted, retired, unknown, rejected.
#include "core/clock.hpp"
#include "fixture.hpp"

namespace marlevo::tls::testing {
namespace {

EchKey echKey(std::uint8_t id, bool retry = false, std::optional<SystemTime> retireAt = std::nullopt,
              std::string_view publicName = "public.example") {
  auto k = generateEchKey(id, publicName);
  if (!k) ADD_FAILURE() << k.error().text();
  return EchKey{k->config, k->privateKey, retry, retireAt};
}

Bytes listOf(std::initializer_list<const EchKey*> keys) {
  std::vector<Bytes> configs;
  for (const EchKey* k : keys) configs.push_back(k->config);
  return echConfigList(configs);
}

TEST(EchMaterial, GeneratedConfigHasTheFixedLayout) {
  auto k = generateEchKey(0x2a, "public.example");
  ASSERT_TRUE(k);
  ASSERT_EQ(k->privateKey.size(), 32u);
  const Bytes& c = k->config;
  ASSERT_EQ(c.size(), 4u + 1 + 2 + 2 + 32 + 2 + 4 + 1 + 1 + 14 + 2);
  auto u16 = [&](std::size_t at) { return (c[at] << 8) | c[at + 1]; };
  EXPECT_EQ(u16(0), 0xfe0d);
  EXPECT_EQ(u16(2), static_cast<int>(c.size() - 4));
  EXPECT_EQ(c[4], 0x2a);
  EXPECT_EQ(u16(5), 0x0020);
  EXPECT_EQ(u16(7), 32);
  EXPECT_EQ(u16(41), 4);
  EXPECT_EQ(u16(43), 0x0001);
  EXPECT_EQ(u16(45), 0x0001);
  EXPECT_EQ(c[47], 0);
  EXPECT_EQ(c[48], 14);
  EXPECT_EQ(std::string(c.begin() + 49, c.begin() + 63), "public.example");
  EXPECT_EQ(u16(63), 0);

  Bytes list = echConfigList(std::vector<Bytes>{c});
  EXPECT_EQ((list[0] << 8 | list[1]), static_cast<int>(c.size()));
  EXPECT_TRUE(std::equal(c.begin(), c.end(), list.begin() + 2));
  EXPECT_EQ(*echConfigPublicName(c), "public.example");
  EXPECT_FALSE(marshalEchConfig(1, k->privateKey, ""));
  EXPECT_FALSE(marshalEchConfig(1, k->privateKey, std::string(256, 'a')));
}

TEST(EchMaterial, PublicNameRefusesMalformedConfigs) {
  Bytes good = generateEchKey(1, "p.example")->config;
  auto mutate = [&](auto fn) {
    Bytes b = good;
    fn(b);
    return b;
  };
  const Bytes bad[] = {
      {},
      mutate([](Bytes& b) { b.resize(3); }),
      mutate([](Bytes& b) { b[1] = 0x0c; }),              // another version
      mutate([](Bytes& b) { b.push_back(0); }),           // trailing byte
      mutate([](Bytes& b) { b.pop_back(); }),             // cut
      mutate([](Bytes& b) { b[3] += 1; }),                // length too long
      mutate([](Bytes& b) { b[48] = 0; }),                // empty public name
      mutate([](Bytes& b) { b[42] = 3; }),                // suites not a multiple of 4
      echConfigList(std::vector<Bytes>{good}),            // a list, not one config
  };
  for (const Bytes& b : bad) {
    auto n = echConfigPublicName(b);
    ASSERT_FALSE(n) << hexEncode(b);
    EXPECT_EQ(n.error().text(), "invalid ECH configuration");
  }
}

TEST(EchMaterial, KeysAreCheckedWhenAConfigurationIsBuilt) {
  EchKey a = echKey(1, true), b = echKey(2);
  EXPECT_TRUE(checkEchKey(a));
  EchKey swapped{a.config, b.privateKey, true, {}};
  EchKey garbage{Bytes{0xfe, 0x0d, 0, 1, 0}, a.privateKey, true, {}};
  EchKey shortKey{a.config, Bytes(31, 1), true, {}};
  for (const EchKey* k : {&swapped, &garbage, &shortKey}) {
    auto s = checkEchKey(*k);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "invalid ECH key");
  }

  auto cert0 = cert("public.example");
  auto make = [&](std::vector<EchKey> keys) { return ServerConfig::make({.certificates = {cert0}, .echKeys = keys}); };
  EXPECT_EQ(make({swapped}).error().text(), "invalid ECH key");
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(make({b}).error().text(), "ECH keys need a retry key that does not retire");
  EXPECT_EQ(make({EchKey{a.config, a.privateKey, true, now + 1h}}).error().text(),
            "ECH keys need a retry key that does not retire");
  EXPECT_TRUE(make({a, b}));
  EXPECT_EQ(make(std::vector<EchKey>(65, a)).error().text(), "too many ECH keys");
}

class EchHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    exit = cert("exit.example");
    pub = cert("public.example");
  }
  ClientContext client() { return clientContext(rootsOf({&exit, &pub})); }

  CertifiedKey exit, pub;
  FakeClock clock;
};

TEST_F(EchHandshake, AcceptedEndToEnd) {
  EchKey current = echKey(7, true);
  std::vector<ClientHello> seen;
  std::vector<std::string> names;
  auto cfg = serverConfig({.certificates = {pub, exit},
                           .echKeys = {current},
                           .onClientHello = [&](const ClientHello& h) -> Status {
                             names.emplace_back(h.serverName);
                             seen.push_back(h);
                             return {};
                           }});
  Outcome r = runPair(serverSide(serverContext(cfg)), clientSide(client(), "exit.example", listOf({&current})));
  ASSERT_TRUE(r.client.status) << textOf(r.client.status);
  ASSERT_TRUE(r.server.status) << textOf(r.server.status);
  EXPECT_TRUE(r.client.state.echAccepted);
  EXPECT_TRUE(r.server.state.echAccepted);
  EXPECT_EQ(r.server.state.serverName, "exit.example");
  EXPECT_EQ(r.client.state.peerCertificates.at(0).fingerprint(), exit.leaf().fingerprint());
  EXPECT_EQ(r.client.trace, r.server.trace);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(names[0], "exit.example");
  EXPECT_TRUE(seen[0].echAccepted);
}

TEST_F(EchHandshake, RetiringAndUnknownKeys) {
  EchKey current = echKey(1, true);
  EchKey retiring = echKey(2, false, clock.now() + 1h);
  EchKey retired = echKey(3, false, clock.now() - 1s);
  EchKey unknown = echKey(4, true);
  auto cfg = serverConfig({.certificates = {pub, exit}, .echKeys = {current, retiring, retired}, .clock = &clock});
  auto server = serverContext(cfg);
  EXPECT_EQ(cfg->echConfigList(), listOf({&current, &retiring}));

  struct Case {
    const char* name;
    const EchKey* offered;
    bool accepted;
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    Outcome r = runPair(serverSide(server), clientSide(client(), "exit.example", listOf({c.offered})));
    if (c.accepted) {
      ASSERT_TRUE(r.client.status) << textOf(r.client.status);
      EXPECT_TRUE(r.client.state.echAccepted);
      EXPECT_TRUE(r.server.state.echAccepted);
      return;
    }
    ASSERT_FALSE(r.client.status);
    const Error& e = r.client.status.error();
    EXPECT_EQ(e.text(), "server rejected ECH");
    ASSERT_TRUE(is(e, errs::echRejected()));
    // Only retry keys go back to the client.
    ASSERT_NE(as<EchRetryConfigs>(e), nullptr);
    EXPECT_EQ(as<EchRetryConfigs>(e)->list, listOf({&current}));
    // The server answered the outer hello; the client ends the connection.
    EXPECT_FALSE(r.server.state.echAccepted);
  };
  for (const Case& c : {Case{"current", &current, true}, Case{"retiring", &retiring, true},
                        Case{"retired", &retired, false}, Case{"unknown", &unknown, false}}) {
    check(c);
  }
  // The retiring key stops at its moment, without a new configuration.
  clock.advance(2h);
  check({"retiring after its moment", &retiring, false});
  check({"current after", &current, true});
}

// A rejection whose outer handshake does not verify for the public name is
// still a rejection (a stale configuration), but its retry configurations
// are not to be trusted and are not passed on.
TEST_F(EchHandshake, AnUnauthenticatedRejectionCarriesNoRetryConfigurations) {
  EchKey current = echKey(1, true), unknown = echKey(2, true);
  auto selfSignedPublic = cert("public.example");
  struct Case {
    const char* name;
    std::vector<CertifiedKey> certificates;
    std::string text;
  };
  const Case cases[] = {
      {"no certificate for the public name", {exit},
       "server rejected ECH: certificate verification failed: certificate is not valid for \"public.example\""},
      {"an untrusted one", {selfSignedPublic, exit},
       "server rejected ECH: certificate verification failed: self signed certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serverContext(serverConfig({.certificates = c.certificates, .echKeys = {current}}));
    Outcome r = runPair(serverSide(server), clientSide(client(), "exit.example", listOf({&unknown})));
    ASSERT_FALSE(r.client.status);
    const Error& e = r.client.status.error();
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(is(e, errs::echRejected()));
    EXPECT_EQ(as<EchRetryConfigs>(e), nullptr);
  }
}

TEST_F(EchHandshake, AClientNeverFallsBackToACleartextName) {
  EchKey current = echKey(1, true);
  EchKey ipName = echKey(2, true, std::nullopt, "192.0.2.1");
  auto server = serverContext(serverConfig({.certificates = {pub, exit}, .echKeys = {current}}));
  auto mutate = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes draft = mutate(current.config, 1, 0x0c);    // version 0xfe0c
  Bytes p256 = mutate(current.config, 6, 0x10);     // KEM 0x0010
  Bytes chacha = mutate(current.config, 46, 0x03);  // ChaCha20-Poly1305 is offered too
  struct Case {
    const char* name;
    std::vector<Bytes> configs;
    std::string want;
  };
  const Case cases[] = {
      {"other version", {draft}, "ECH configuration list has no supported configuration"},
      {"other KEM", {p256}, "ECH configuration list has no supported configuration"},
      // Parses, but BoringSSL does not offer an IP literal as public name.
      {"IP public name", {ipName.config}, "ECH configuration list has no supported configuration"},
      {"one usable among others", {draft, p256, current.config}, "ok"},
      // Offered: the server, which has only AES-128-GCM, rejects it.
      {"other AEAD", {chacha}, "server rejected ECH"},
  };
  // Refused before any byte is sent when the list is plainly unusable.
  EXPECT_EQ(client().newSession("exit.example", echConfigList(std::vector<Bytes>{draft, p256})).error().text(),
            "ECH configuration list has no supported configuration");
  EXPECT_EQ(client().newSession("exit.example", Bytes{0, 1, 2}).error().text(), "invalid ECH configuration list");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = runPair(serverSide(server), clientSide(client(), "exit.example", echConfigList(c.configs)));
    EXPECT_EQ(textOf(r.client.status), c.want);
    if (r.client.status) {
      EXPECT_TRUE(r.client.state.echAccepted);
    }
  }
}

TEST_F(EchHandshake, InMemoryProofOfAKey) {
  // Proving a key locally: the check sees the inner name only when the
  // server decrypted the hello.
  const Error found = Error::make("local ECH check complete");
  const std::string inner = "k2mq4vbzx7alg3c5yd.invalid";
  EchKey key = echKey(9, true), other = echKey(10, true);
  auto cfg = serverConfig({.certificates = {pub},
                           .echKeys = {key},
                           .onClientHello = [&](const ClientHello& h) -> Status {
                             if (h.serverName == inner && h.echAccepted) return fail(found);
                             return fail("invalid ECH configuration or private key");
                           }});
  auto server = serverContext(cfg);
  struct Case {
    const EchKey* offered;
    bool proven;
  };
  for (const Case& c : {Case{&key, true}, Case{&other, false}}) {
    auto s = server.newSession();
    auto cl = client().newSession(inner, listOf({c.offered}));
    ASSERT_TRUE(s && cl);
    PairResult r = handshakeInMemory(cl->get(), s->get());
    ASSERT_FALSE(r.server);
    EXPECT_EQ(is(r.server.error(), found), c.proven) << r.server.error().text();
    EXPECT_FALSE(r.client);
  }
}

}  // namespace
}  // namespace marlevo::tls::testing
