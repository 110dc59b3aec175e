// The client command driver over profile files on disk, with scripted
// carriers and in-memory devices.
#include "client/driver.hpp"

#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/leasestate.hpp"
#include "core/outcome.hpp"
#include "support.hpp"

namespace marlevo::client {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/marlevo-client-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    ::chmod(p.c_str(), 0600);
    return p;
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A client profile with `extra` keys added.
std::string profileJSON(const std::string& extra = "", const std::string& interface = "mlv0", int mtu = 1400) {
  std::string json = R"({"interface":")" + interface + R"(","mtu":)" + std::to_string(mtu) +
                     R"(,"origin":"https://vpn.example.com:8443","token":"tok-1","addresses":["10.77.0.9"])";
  if (!extra.empty()) json += "," + extra;
  return json + "}";
}

// Status lines written to memory.
class Captured {
 public:
  Captured() : file_(::open_memstream(&buf_, &size_)) {}
  ~Captured() {
    std::fclose(file_);
    std::free(buf_);
  }
  std::FILE* file() const { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

TEST(LoadClient, RefusesBadProfilesWithTheirMessages) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string json;
    std::string error;
  } cases[] = {
      {"CONNECT-IP with MTU 1400", profileJSON(R"("transport":"h3")"), "CONNECT-IP requires a 1280-byte tunnel MTU"},
      {"long interface name", profileJSON("", "sixteen-bytes-xx"),
       "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"small MTU", profileJSON("", "mlv0", 1279), "interface must be 1..15 bytes and mtu must be 1280..65535"},
      {"no addresses",
       R"({"interface":"mlv0","mtu":1400,"origin":"https://vpn.example.com","token":"t","addresses":[]})",
       "client needs assigned addresses"},
      {"transport case", profileJSON(R"("transport":"H2")"), "transport must be h2, h3 or h3-h2"},
      {"missing trust file", profileJSON(R"("trust_file":"exit.pem")"),
       "open " + dir.path() + "/exit.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = loadClient(dir.write("client.json", c.json), "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

TEST(LoadClient, BuildsTheOptionsFromTheProfile) {
  TempDir dir;
  dir.write("exit.pem", "PEM TEXT");
  std::string path = dir.write(
      "client.json", profileJSON(R"("trust_file":"exit.pem","dial_address":"192.0.2.1:8443","dynamic_address":true)"));
  auto r = loadClient(path, "");
  ASSERT_TRUE(r) << r.error().text();
  const Options& o = r->options;
  EXPECT_EQ(o.transport, "h2");
  EXPECT_EQ(o.trustPEM, "PEM TEXT");
  EXPECT_EQ(o.dialAddress, "192.0.2.1:8443");
  EXPECT_EQ(o.origin, "https://vpn.example.com:8443");
  EXPECT_EQ(o.token, "tok-1");
  EXPECT_TRUE(o.dynamicAddress);
  EXPECT_EQ(o.assigned, std::vector<IPAddr>{ip("10.77.0.9")});
  EXPECT_FALSE(o.echConfigList);
  EXPECT_FALSE(o.dialer || o.dialContext || o.listenPacket || o.onLease || o.onConnect || o.onCarrier);

  // -via only changes where the connection goes.
  auto via = loadClient(path, "198.18.1.1:443");
  ASSERT_TRUE(via);
  EXPECT_EQ(via->options.dialAddress, "198.18.1.1:443");
  EXPECT_EQ(via->options.origin, "https://vpn.example.com:8443");
  EXPECT_EQ(via->options.trustPEM, "PEM TEXT");

  auto plain = loadClient(dir.write("plain.json", profileJSON()), "");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->options.trustPEM);
  EXPECT_EQ(plain->options.dialAddress, "");
}

TEST(StatusLines, CarryClassesAndNumbersOnly) {
  Captured out;
  StatusPrinter p(out.file());
  p.state(kDialing, {});
  p.transport("h2", std::chrono::microseconds(1234999));
  p.state(kOnline, {});
  p.state(kBackoff, Error::fromErrno(ECONNREFUSED, "dial tcp 192.0.2.1:8443"));
  p.state(kBlocked, wrapPrefix("vpn.example.com tok-1", responseError(403)));
  p.state(kBlocked, wrap(errs::policyRejected(), "invalid peer token"));
  p.ping(std::chrono::microseconds(12700), true);
  p.ping(0s, false);
  p.autoStart("limit");
  EXPECT_EQ(out.text(),
            "state=dialing\n"
            "transport=h2 setup_ms=1234\n"
            "state=online\n"
            "state=backoff\n"
            "failure=connection\n"
            "profile_rejected=true\n"
            "state=blocked\n"
            "failure=admission\n"
            "state=blocked\n"
            "failure=policy\n"
            "ping_ms=12\n"
            "ping_ms=unavailable\n"
            "auto_start=limit\n");
}

TEST(LeaseRecorder, KeepsTheLastIPv4LeaseAndNothingElse) {
  TempDir dir;
  LeaseFunc record = leasestate::Recorder(dir.path());
  record(ip("10.200.0.5"));
  EXPECT_EQ(dir.read("last-v2-address"), "10.200.0.5\n");
  record(ip("10.200.0.6"));
  EXPECT_EQ(dir.read("last-v2-address"), "10.200.0.6\n");
  for (const char* other : {"fd00::5", "127.0.0.1", "169.254.0.1", "224.0.0.1", "0.0.0.0", "::ffff:10.0.0.1"}) {
    record(ip(other));
  }
  EXPECT_EQ(dir.read("last-v2-address"), "10.200.0.6\n");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"last-v2-address"});
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/last-v2-address").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory that cannot take the file changes nothing and fails quietly.
  LeaseFunc nowhere = leasestate::Recorder(dir.path() + "/missing");
  nowhere(ip("10.200.0.7"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"last-v2-address"});
}

struct DriverFixture : ::testing::Test {
  Loop loop;
  TempDir dir;
  FakeCarriers fake;
  Carriers carriers = fake.table();
  Captured status;
  Context ctx = Context::background().child();
  std::shared_ptr<PipeEndpoint> device = std::make_shared<PipeEndpoint>(4096);
  int opens = 0;
  SignalQueuePtr hangup = std::make_shared<SignalQueue>(1);
  std::shared_ptr<std::optional<Status>> result;

  void TearDown() override {
    ctx.cancel();
    EXPECT_TRUE(loop.until([&] { return !result || result->has_value(); }));
    loop.settle();
  }

  ClientEnv env() {
    ClientEnv e;
    e.status = status.file();
    e.carriers = &carriers;
    e.openDevice = [this](asio::any_io_executor) -> Result<carrier::EndpointPtr> {
      ++opens;
      return carrier::EndpointPtr(device);
    };
    e.hangup = hangup;
    return e;
  }
  void run(ClientFlags flags) {
    result = loop.spawn(drive(ctx, std::move(flags), env()));
    loop.settle();
  }
  Status finished() {
    EXPECT_TRUE(loop.until([&] { return result->has_value(); }));
    return **result;
  }
  bool waitFor(const std::function<bool()>& pred) { return loop.until(pred); }
  std::string lastState() {
    std::string l = lines();
    if (l.empty()) return "";
    l.pop_back();
    return l.substr(l.rfind('\n') + 1);
  }
  void hangUp() {
    (void)hangup->offer(Wakeup{});
    loop.settle();
  }
  // The status text with the setup times, which depend on the real clock,
  // left out.
  std::string lines() {
    std::string text = status.text(), out;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      if (line.starts_with("transport=")) line = line.substr(0, line.find(" setup_ms="));
      out += line + "\n";
      at = end + 1;
    }
    return out;
  }
};

TEST_F(DriverFixture, OneSessionModeConnectsBeforeOpeningTheDevice) {
  fake.h2.steps = {Step{.err = responseError(403)}};
  run({.config = dir.write("client.json", profileJSON()), .status = true, .once = true});
  Status st = finished();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "session policy rejected: admission denied (HTTP 403)");
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(status.text(), "");
}

TEST_F(DriverFixture, OneSessionModeBridgesUntilTheSessionEnds) {
  run({.config = dir.write("client.json", profileJSON()), .status = true, .once = true});
  ASSERT_EQ(opens, 1);
  auto s = fake.h2.last();
  device->inject(ipPacket("10.77.0.9", "192.0.2.80", "up"));
  loop.settle();
  auto up = s->tryTake();
  ASSERT_TRUE(up);
  EXPECT_EQ(tagOf(up->bytes()), "up");
  (void)s->Close();
  Status st = finished();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), marlevo::errs::closed());
  EXPECT_TRUE(device->isClosed());
  EXPECT_EQ(lines(), "transport=h2\n");
}

TEST_F(DriverFixture, RecoveryModeRedialsOnHangUpAndTakesANewTokenFromTheProfile) {
  std::string path = dir.write("client.json", profileJSON());
  run({.config = path, .status = true});
  ASSERT_TRUE(waitFor([&] { return lines() == "state=dialing\ntransport=h2\nstate=online\n"; })) << lines();
  EXPECT_EQ(fake.h2.requests.back().token, "tok-1");

  dir.write("client.json", profileJSON().replace(profileJSON().find("tok-1"), 5, "tok-2"));
  hangUp();
  ASSERT_TRUE(waitFor([&] { return fake.h2.dials() == 2 && lastState() == "state=online"; })) << lines();
  EXPECT_TRUE(fake.h2.sessions[0]->isClosed());
  EXPECT_EQ(fake.h2.requests.back().token, "tok-2");

  // A changed device needs a restart: blocked, and no dial until a wake.
  dir.write("client.json", profileJSON("", "mlv1"));
  hangUp();
  ASSERT_TRUE(waitFor([&] { return lastState() == "failure=policy"; })) << lines();
  EXPECT_EQ(fake.h2.dials(), 2);
  EXPECT_TRUE(lines().ends_with("state=dialing\nstate=blocked\nfailure=policy\n")) << lines();

  dir.write("client.json", profileJSON());
  hangUp();
  ASSERT_TRUE(waitFor([&] { return fake.h2.dials() == 3 && lastState() == "state=online"; })) << lines();

  ctx.cancel();
  Status st = finished();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), marlevo::errs::canceled()));
  EXPECT_TRUE(device->isClosed());
  std::string all = status.text();
  for (const char* secret : {"tok-", "vpn.example.com", "10.77.0.9", "192.0.2"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
}

TEST_F(DriverFixture, ADynamicClientRecordsItsLease) {
  fake.h2.steps = {Step{.lease = carrier::AddressLease{ip("10.200.0.5"), ip("10.200.0.1")}}};
  run({.config = dir.write("client.json", profileJSON(R"("dynamic_address":true)"))});
  ASSERT_TRUE(waitFor([&] { return fake.h2.dials() == 1; }));
  loop.settle();
  EXPECT_EQ(dir.read("last-v2-address"), "10.200.0.5\n");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"client.json", "last-v2-address"}));

  // The applications keep their profile address.
  fake.h2.last()->inject(ipPacket("192.0.2.80", "10.200.0.5", "down"));
  ASSERT_TRUE(waitFor([&] { return device->written() == 1; }));
  auto down = device->tryTake();
  EXPECT_EQ(packet::Addresses(down->bytes())->destination, ip("10.77.0.9"));
}

// An "h3-h2" profile dials CONNECT-IP first with the profile's UDP endpoint
// and addresses, and goes on over HTTP/2 when the UDP path failed.
TEST_F(DriverFixture, ConnectIPProfilesTryHTTP3First) {
  fake.h3.steps = {Step{.err = wrap(errs::udpUnavailable(), "no reply")}};
  run({.config = dir.write("client.json", profileJSON(R"("transport":"h3-h2","dial_address":"192.0.2.1:8443")",
                                                      "mlv0", 1280)),
       .status = true,
       .once = true});
  ASSERT_EQ(opens, 1);
  ASSERT_EQ(fake.h3.dials(), 1);
  EXPECT_EQ(fake.h3.requests[0].dialAddress, "192.0.2.1:8443");
  EXPECT_EQ(fake.h3.requests[0].assigned, std::vector<IPAddr>{ip("10.77.0.9")});
  EXPECT_EQ(fake.h2.dials(), 1);
  (void)fake.h2.last()->Close();
  Status st = finished();
  ASSERT_FALSE(st);
  EXPECT_EQ(lines(), "transport=h2\n");
}

// An automatic route is asked about before anything is opened or dialled;
// without anyone to ask, it is refused.
TEST_F(DriverFixture, AnAutomaticRouteNotAllowedIsBlockedAtOnce) {
  std::string path = dir.write("client.json", profileJSON());
  std::vector<std::string> asked;
  for (bool withRule : {false, true}) {
    ClientEnv e = env();
    if (withRule) {
      e.allowed = [&](std::string_view candidate, const Options& o) {
        asked.emplace_back(candidate);
        EXPECT_EQ(o.origin, "https://vpn.example.com:8443");
        return false;
      };
    }
    result = loop.spawn(drive(ctx, {.config = path, .status = true, .autoServer = "route-1"}, e));
    Status st = finished();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), marlevo::errs::autoRouteBlocked());
  }
  EXPECT_EQ(asked, std::vector<std::string>{"route-1"});
  EXPECT_EQ(opens, 0);
  EXPECT_EQ(fake.h2.dials(), 0);
  EXPECT_EQ(status.text(), "");
}

}  // namespace
}  // namespace marlevo::client
