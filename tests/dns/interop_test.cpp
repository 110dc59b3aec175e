// The codec against peers nobody here wrote. BIND's dig asks a small UDP and
// TCP responder built on the codec, so dig reads what we write (compression,
// EDNS0, truncation and its retry over TCP) and we read what dig sends (its
// real queries, captured). Then our queries go to dnsmasq, and we read its
// real replies and encode them again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns.hpp"
#include "fixtures.hpp"

extern char** environ;

namespace marlevo::dns {
namespace {

using namespace std::chrono_literals;
using testing::ip;
using testing::N;
using testing::parsed;

constexpr const char* kDig = "/usr/bin/dig";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

bool ciRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#define REQUIRE_TOOL(path, package)                                                     \
  if (!std::filesystem::exists(path)) {                                                 \
    if (ciRequired()) FAIL() << path << " missing: scripts/setup installs " << package; \
    GTEST_SKIP() << path << " not installed (" << package << ")";                       \
  }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 3000) <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// ---- A responder on the codec ----------------------------------------------------------

// Answers for a few names under example.test, like an authoritative server:
// UDP responses fit the query's EDNS0 size (at most 1232) or 512 bytes.
class Responder {
 public:
  struct Seen {
    Bytes wire;
    bool tcp;
  };

  Responder() {
    // UDP and TCP on one port, as dig expects.
    for (int attempt = 0; attempt < 20 && tcp_.fd < 0; ++attempt) {
      Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = loopback(0);
      if (::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      port = portOf(udp.fd);
      Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      int one = 1;
      ::setsockopt(tcp.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in b = loopback(port);
      if (::bind(tcp.fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0 || ::listen(tcp.fd, 8) != 0) continue;
      udp_ = std::move(udp);
      tcp_ = std::move(tcp);
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  bool ok() const { return tcp_.fd >= 0 && udp_.fd >= 0; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  std::uint16_t port = 0;

 private:
  void serve() {
    std::array<std::uint8_t, 65535> in, out;
    for (;;) {
      pollfd fds[3] = {{udp_.fd, POLLIN, 0}, {tcp_.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) return;
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(udp_.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        if (auto len = answer(std::span(in.data(), std::size_t(n)), false, out)) {
          ::sendto(udp_.fd, out.data(), *len, 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
      if (fds[1].revents & POLLIN) {
        Fd conn(::accept4(tcp_.fd, nullptr, nullptr, SOCK_CLOEXEC));
        // One connection at a time: dig sends its query and reads the reply.
        std::uint8_t prefix[2];
        while (conn.fd >= 0 && readFull(conn.fd, prefix, 2)) {
          std::size_t len = std::size_t{prefix[0]} << 8 | prefix[1];
          if (len < kHeaderSize || !readFull(conn.fd, in.data(), len)) break;
          auto n = answer(std::span(in.data(), len), true, std::span(out).subspan(2));
          if (!n) break;
          out[0] = std::uint8_t(*n >> 8);
          out[1] = std::uint8_t(*n);
          if (!writeFull(conn.fd, out.data(), *n + 2)) break;
        }
      }
    }
  }

  std::optional<std::size_t> answer(std::span<const std::uint8_t> query, bool tcp, std::span<std::uint8_t> out) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({Bytes(query.begin(), query.end()), tcp});
    }
    auto q = Message::parse(query);
    if (!q || q->header().response) return std::nullopt;
    Header h{.id = q->header().id,
             .response = true,
             .opcode = q->header().opcode,
             .authoritative = true,
             .recursionDesired = q->header().recursionDesired,
             .recursionAvailable = true};
    std::size_t limit = tcp ? kMaxMessage : UDPPayloadLimit(*q, 1232);
    if (q->count(Section::question) != 1 || q->header().opcode != kOpcodeQuery) h.rcode = kRcodeRefused;
    const Question& question = q->question();
    std::string name = question.name.lower().text();
    const bool known = name == "www.example.test" || name == "web.example.test" || name == "big.example.test" ||
                       name == "mid.example.test" || name == "mx.example.test" || name == "txt.example.test";
    if (h.rcode == 0 && !known) h.rcode = kRcodeNXDomain;
    Builder b(out, h, limit);
    if (q->count(Section::question) == 1 && !b.addQuestion(question)) return std::nullopt;
    if (h.rcode == kRcodeNoError) addAnswers(b, question, name);
    if (h.rcode == kRcodeNXDomain) {
      (void)b.addSOA(Section::authority, N("example.test"), 300,
                     Soa{N("ns1.example.test"), N("hostmaster.example.test"), 1, 7200, 3600, 1209600, 300});
    }
    if (q->edns()) (void)b.addEDNS(Edns{.udpSize = 1232});
    auto n = b.finish();
    if (!n) return std::nullopt;
    return *n;
  }

  static void addAnswers(Builder& b, const Question& q, const std::string& name) {
    const Name& owner = q.name;  // as asked, case and all
    const Name web = N("web.example.test");
    auto addresses = [&](const Name& o) {
      if (q.type == kTypeA) (void)b.addAddress(Section::answer, o, 300, ip("192.0.2.10"));
      if (q.type == kTypeAAAA) (void)b.addAddress(Section::answer, o, 300, ip("2001:db8::10"));
    };
    if (name == "www.example.test") {
      (void)b.addCNAME(Section::answer, owner, 300, web);
      addresses(web);
    } else if (name == "web.example.test") {
      addresses(owner);
    } else if ((name == "big.example.test" || name == "mid.example.test") && q.type == kTypeA) {
      std::uint32_t n = name == "big.example.test" ? 100 : 40;
      for (std::uint32_t i = 1; i <= n; ++i)
        (void)b.addAddress(Section::answer, owner, 300, IPAddr::v4(0xC6336400 + i));
    } else if (name == "mx.example.test" && q.type == kTypeMX) {
      Bytes exchange{0, 10};
      Name mail = N("mail.example.test");
      exchange.insert(exchange.end(), mail.wire().begin(), mail.wire().end());
      (void)b.addRecord(Section::answer, Record(owner, kTypeMX, kClassIN, 300, exchange));
    } else if (name == "txt.example.test" && q.type == kTypeTXT) {
      const Bytes txt{11, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
      (void)b.addRaw(Section::answer, owner, kTypeTXT, kClassIN, 300, txt);
    }
  }

  Fd udp_, tcp_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// dig's whole output, blanks and tabs squeezed to one blank.
std::string dig(std::uint16_t port, const std::string& args) {
  std::string cmd =
      std::string(kDig) + " @127.0.0.1 -p " + std::to_string(port) + " +time=2 +tries=1 " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return std::regex_replace(out, std::regex("[ \t]+"), " ");
}

TEST(Interop, DigReadsWhatTheCodecWrites) {
  REQUIRE_TOOL(kDig, "bind9-dnsutils");
  Responder r;
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string args;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"www.example.test A",
       {"status: NOERROR", "flags: qr aa rd ra;", "ANSWER: 2", "www.example.test. 300 IN CNAME web.example.test.",
        "web.example.test. 300 IN A 192.0.2.10", "; EDNS: version: 0, flags:; udp: 1232"},
       {"Truncated"}},
      {"WWW.Example.TEST AAAA",
       {"ANSWER: 2", "WWW.Example.TEST. 300 IN CNAME web.example.test.", "web.example.test. 300 IN AAAA 2001:db8::10"},
       {}},
      {"mx.example.test MX", {"mx.example.test. 300 IN MX 10 mail.example.test."}, {}},
      {"txt.example.test TXT", {"txt.example.test. 300 IN TXT \"hello world\""}, {}},
      {"nothing.example.test A",
       {"status: NXDOMAIN", "ANSWER: 0, AUTHORITY: 1",
        "example.test. 300 IN SOA ns1.example.test. hostmaster.example.test. 1 7200 3600 1209600 300"},
       {}},
      // 100 records do not fit 1232 bytes: dig retries over TCP.
      {"big.example.test A", {";; Truncated, retrying in TCP mode.", "ANSWER: 100", "198.51.100.100"}, {}},
      // 40 records fit 1232 but not 512.
      {"mid.example.test A", {"ANSWER: 40"}, {"Truncated"}},
      {"+noedns mid.example.test A", {";; Truncated, retrying in TCP mode.", "ANSWER: 40"}, {"EDNS:"}},
      {"+bufsize=512 mid.example.test A", {";; Truncated, retrying in TCP mode.", "ANSWER: 40"}, {}},
      {"+bufsize=100 mid.example.test A", {";; Truncated, retrying in TCP mode.", "ANSWER: 40"}, {}},
      {"+tcp www.example.test A", {"ANSWER: 2", "web.example.test. 300 IN A 192.0.2.10"}, {"Truncated"}},
      {"+dnssec web.example.test A", {"ANSWER: 1", "web.example.test. 300 IN A 192.0.2.10"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out = dig(r.port, c.args);
    for (const std::string& w : c.want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
    for (const std::string& a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
    EXPECT_EQ(out.find("alformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find("connection timed out"), std::string::npos) << out;
  }
}

TEST(Interop, CodecReadsWhatDigSends) {
  REQUIRE_TOOL(kDig, "bind9-dnsutils");
  Responder r;
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string args;
    std::string name;
    std::uint16_t type;
    std::optional<std::uint16_t> udp;  // EDNS0 size, none without OPT
    bool dnssecOK;
    bool recursionDesired;
    std::vector<std::uint16_t> options;  // option codes, in order
  };
  const Case cases[] = {
      {"www.example.test A", "www.example.test", kTypeA, 1232, false, true, {10}},
      {"+norecurse web.example.test AAAA", "web.example.test", kTypeAAAA, 1232, false, false, {10}},
      {"+dnssec web.example.test HTTPS", "web.example.test", kTypeHTTPS, 1232, true, true, {10}},
      {"+noedns web.example.test SVCB", "web.example.test", 64, std::nullopt, false, true, {}},
      {"+bufsize=4096 +nocookie +subnet=192.0.2.0/24 web.example.test ANY",
       "web.example.test",
       kTypeANY,
       4096,
       false,
       true,
       {8}},
      {"+nocookie +padding=128 web.example.test A", "web.example.test", kTypeA, 1232, false, true, {12}},
      {"'a\\.b.example.test' A", "a\\.b.example.test", kTypeA, 1232, false, true, {10}},
      {"-x 192.0.2.1", "1.2.0.192.in-addr.arpa", kTypePTR, 1232, false, true, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r.forget();
    (void)dig(r.port, c.args);
    auto seen = r.seen();
    ASSERT_FALSE(seen.empty());
    Message q = parsed(seen.front().wire);
    EXPECT_FALSE(q.header().response);
    EXPECT_EQ(q.header().opcode, kOpcodeQuery);
    EXPECT_EQ(q.header().recursionDesired, c.recursionDesired);
    ASSERT_EQ(q.count(Section::question), 1);
    EXPECT_EQ(q.question().name.text(), c.name);
    EXPECT_EQ(q.question().type, c.type);
    EXPECT_EQ(q.question().klass, kClassIN);
    ASSERT_EQ(q.edns().has_value(), c.udp.has_value());
    if (!c.udp) continue;
    EXPECT_EQ(q.edns()->udpSize, *c.udp);
    EXPECT_EQ(q.edns()->version, 0);
    EXPECT_EQ(q.edns()->dnssecOK, c.dnssecOK);
    std::vector<std::uint16_t> codes;
    for (const EdnsOption& o : EdnsOptions(q.edns()->options)) {
      codes.push_back(o.code);
      if (o.code == 10) {
        EXPECT_EQ(o.data.size(), 8u);  // a client cookie
      }
    }
    EXPECT_EQ(codes, c.options);
    // What dig sent encodes to itself: a query has nothing to compress.
    Bytes again(512);
    auto n = Encode(q, again);
    ASSERT_TRUE(n);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + static_cast<std::ptrdiff_t>(*n)), seen.front().wire);
  }
}

// ---- dnsmasq as the server --------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  explicit Child(std::vector<std::string> args, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::uint16_t freePort() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return portOf(s.fd);
}

// A recursive-style query of ours: RD, EDNS0 with 1232 bytes.
Bytes query(std::uint16_t id, const char* name, std::uint16_t type) {
  Bytes buf(512);
  Builder b(buf, Header{.id = id, .recursionDesired = true});
  EXPECT_TRUE(b.addQuestion({N(name), type, kClassIN}));
  EXPECT_TRUE(b.addEDNS(Edns{.udpSize = 1232}));
  auto n = b.finish();
  EXPECT_TRUE(n);
  buf.resize(n ? *n : 0);
  return buf;
}

std::optional<Bytes> askUDP(std::uint16_t port, const Bytes& q, int timeoutMs) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  if (::send(s.fd, q.data(), q.size(), 0) != ssize_t(q.size())) return std::nullopt;
  pollfd pf{s.fd, POLLIN, 0};
  if (::poll(&pf, 1, timeoutMs) <= 0) return std::nullopt;
  Bytes reply(65535);
  ssize_t n = ::recv(s.fd, reply.data(), reply.size(), 0);
  if (n <= 0) return std::nullopt;
  reply.resize(std::size_t(n));
  return reply;
}

std::optional<Bytes> askTCP(std::uint16_t port, const Bytes& q) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  Bytes framed{std::uint8_t(q.size() >> 8), std::uint8_t(q.size())};
  framed.insert(framed.end(), q.begin(), q.end());
  if (!writeFull(s.fd, framed.data(), framed.size())) return std::nullopt;
  std::uint8_t prefix[2];
  if (!readFull(s.fd, prefix, 2)) return std::nullopt;
  Bytes reply(std::size_t{prefix[0]} << 8 | prefix[1]);
  if (!readFull(s.fd, reply.data(), reply.size())) return std::nullopt;
  return reply;
}

TEST(Interop, CodecReadsWhatDnsmasqAnswers) {
  REQUIRE_TOOL(kDnsmasq, "dnsmasq-base");
  const std::uint16_t port = freePort();
  const std::string log = ::testing::TempDir() + "dnsmasq.log";
  Child server(
      {kDnsmasq, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
       "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--pid-file", "--local=/example.test/",
       "--host-record=host.example.test,192.0.2.20,2001:db8::20", "--cname=alias.example.test,host.example.test",
       "--mx-host=example.test,mail.example.test,10", "--txt-record=txt.example.test,hello dnsmasq"},
      log);
  ASSERT_GT(server.pid, 0);
  std::optional<Bytes> first;
  // Until it listens, the port answers with ICMP unreachable at once.
  for (int i = 0; i < 100 && !first; ++i) {
    first = askUDP(port, query(1, "host.example.test", kTypeA), 100);
    if (!first) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(first) << "dnsmasq did not answer; see " << log;

  struct Case {
    const char* name;
    std::uint16_t type;
    std::uint16_t rcode;
    std::vector<std::string> answers;  // "owner type value"
  };
  auto describe = [](const Record& rr) {
    std::string v;
    if (auto a = rr.address()) v = a->toString();
    if (auto m = rr.mx()) {
      v = std::to_string(m->preference) + " " + m->exchange.text();
    } else if (auto t = rr.target()) {
      v = t->text();
    }
    if (rr.type == kTypeTXT) v = std::string(rr.data.begin() + 1, rr.data.end());
    return rr.name.text() + " " + std::to_string(rr.type) + " " + v;
  };
  const Case cases[] = {
      {"host.example.test", kTypeA, 0, {"host.example.test 1 192.0.2.20"}},
      {"HOST.example.test", kTypeAAAA, 0, {"HOST.example.test 28 2001:db8::20"}},
      {"alias.example.test", kTypeA, 0, {"alias.example.test 5 host.example.test", "host.example.test 1 192.0.2.20"}},
      {"example.test", kTypeMX, 0, {"example.test 15 10 mail.example.test"}},
      {"txt.example.test", kTypeTXT, 0, {"txt.example.test 16 hello dnsmasq"}},
      {"nothing.example.test", kTypeA, kRcodeNXDomain, {}},
  };
  std::uint16_t id = 100;
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over UDP"));
      Bytes q = query(++id, c.name, c.type);
      auto reply = tcp ? askTCP(port, q) : askUDP(port, q, 2000);
      ASSERT_TRUE(reply);
      Message m = parsed(*reply);
      EXPECT_TRUE(m.header().response);
      EXPECT_EQ(m.header().id, id);
      EXPECT_EQ(m.header().rcode, c.rcode);
      EXPECT_EQ(m.question().name.text(), c.name);
      std::vector<std::string> got;
      for (const Record& rr : m.answers()) got.push_back(describe(rr));
      EXPECT_EQ(got, c.answers);
      // Encoded again, it reads the same.
      Bytes buf(65535);
      auto n = Encode(m, buf);
      ASSERT_TRUE(n) << n.error().text();
      Bytes again(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      Message m2 = parsed(again);
      EXPECT_EQ(m2.header(), m.header());
      std::vector<std::string> got2;
      for (const Record& rr : m2.answers()) got2.push_back(describe(rr));
      EXPECT_EQ(got2, got);
      EXPECT_EQ(m2.count(Section::authority), m.count(Section::authority));
      EXPECT_EQ(m2.edns().has_value(), m.edns().has_value());
    }
  }
}

}  // namespace
}  // namespace marlevo::dns
