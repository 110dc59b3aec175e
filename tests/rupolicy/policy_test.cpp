#include "rupolicy/policy.hpp"

#include <functional>
#include <map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "rupolicy/embedded.hpp"
#include "tls/crypto.hpp"

namespace marlevo::rupolicy {
namespace {

std::string hex(std::string_view data) { return hexEncode(tls::sha256(data)); }

// A small data tree with a manifest that matches it, so that each case can
// break exactly one thing.
struct Tree {
  std::map<std::string, std::string, std::less<>> files{
      {"domains.txt",
       "domain:mail.ru\n"
       "full:www.bank.com\n"
       "domain:xn--e1afmkfd.xn--p1ai\n"},  // пример.рф
      {"ipv4.txt",
       "5.255.255.0/24\n"
       "77.88.0.0/18\n"
       "77.88.64.5/32\n"},
      {"ipv6.txt",
       "2a02:6b8::/32\n"
       "2a02:6b9::/48\n"},
  };

  static std::int64_t lines(const std::string& s) { return std::ranges::count(s, '\n'); }

  boost::json::object manifest() const {
    boost::json::object entries;
    std::string digests;
    for (const char* name : {"domains.txt", "ipv4.txt", "ipv6.txt"}) {
      const std::string& data = files.at(name);
      entries[name] = {{"bytes", data.size()}, {"records", lines(data)}, {"sha256", hex(data)}};
      digests += hex(data);
    }
    return {{"schema", 1}, {"version", hex(digests).substr(0, 20)}, {"files", entries}};
  }

  DataReader reader(std::string manifestText) const {
    return [this, m = std::move(manifestText)](std::string_view path) -> Result<std::string_view> {
      if (path == "data/manifest.json") return std::string_view(m);
      if (path.starts_with("data/")) {
        if (auto it = files.find(path.substr(5)); it != files.end()) return std::string_view(it->second);
      }
      return fail("open " + std::string(path) + ": file does not exist");
    };
  }
};

using FileEdit = std::function<void(Tree&)>;
using ManifestEdit = std::function<void(boost::json::object&)>;

FileEdit set(std::string name, std::string data) {
  return [=](Tree& t) { t.files[name] = data; };
}
FileEdit append(std::string name, std::string data) {
  return [=](Tree& t) { t.files[name] += data; };
}
boost::json::object& entry(boost::json::object& m, const char* name) {
  return m["files"].as_object()[name].as_object();
}

// The edge cases, one table: each row edits the fixture (the files before the
// manifest is computed, then the manifest itself) and either looks up a name
// ("domain:") or an address ("ip:") and expects "true" or "false", or expects
// reading to fail with exactly `want`.
struct Case {
  const char* what;
  FileEdit files;
  ManifestEdit manifest;
  std::string query;
  std::string want;
};

const std::string label63(63, 'a');
const std::string label64(64, 'a');

const Case kCases[] = {
    // Suffix rule for the two-label name mail.ru.
    {"suffix rule: the name itself", {}, {}, "domain:mail.ru", "true"},
    {"suffix rule: a name below it", {}, {}, "domain:e.mail.ru", "true"},
    {"suffix rule: five labels below it", {}, {}, "domain:a.b.c.mail.ru", "true"},
    {"suffix rule: upper case", {}, {}, "domain:MAIL.Ru", "true"},
    {"suffix rule: trailing dot", {}, {}, "domain:mail.ru.", "true"},
    {"suffix rule: only one trailing dot goes", {}, {}, "domain:mail.ru..", "false"},
    {"suffix rule: ideographic full stop", {}, {}, "domain:mail\u3002ru", "true"},
    {"suffix rule: fullwidth and halfwidth full stops", {}, {}, "domain:e\uFF0Email\uFF61ru\u3002", "true"},
    {"suffix rule: no dot boundary before it", {}, {}, "domain:hotmail.ru", "false"},
    {"suffix rule: its top-level label alone", {}, {}, "domain:ru", "false"},
    {"suffix rule: underscore labels are names", {}, {}, "domain:_dmarc.mail.ru", "true"},
    {"a 63-byte label", {}, {}, "domain:" + label63 + ".mail.ru", "true"},
    {"a 64-byte label", {}, {}, "domain:" + label64 + ".mail.ru", "false"},
    {"a space", {}, {}, "domain:e mail.mail.ru", "false"},
    {"an empty label", {}, {}, "domain:e..mail.ru", "false"},
    {"the empty name", {}, {}, "domain:", "false"},
    // Exact rule for the three-label name www.bank.com.
    {"exact rule: the name itself", {}, {}, "domain:WWW.bank.com.", "true"},
    {"exact rule: one label longer", {}, {}, "domain:x.www.bank.com", "false"},
    {"exact rule: its parent", {}, {}, "domain:bank.com", "false"},
    // An internationalised name against its "xn--" rule.
    {"internationalised name", {}, {}, "domain:пример.рф", "true"},
    {"internationalised name in upper case, below the rule", {}, {}, "domain:WWW.ПРИМЕР.РФ", "true"},
    {"internationalised name under a Unicode full stop", {}, {}, "domain:пример\u3002рф", "true"},
    // Prefix lookups.
    {"first address of a prefix", {}, {}, "ip:77.88.0.0", "true"},
    {"last address of a prefix", {}, {}, "ip:77.88.63.255", "true"},
    {"just past a prefix", {}, {}, "ip:77.88.64.0", "false"},
    {"a /32 prefix", {}, {}, "ip:77.88.64.5", "true"},
    {"below every prefix", {}, {}, "ip:1.1.1.1", "false"},
    {"above every prefix", {}, {}, "ip:255.255.255.255", "false"},
    {"IPv4-mapped address looked up as IPv4", {}, {}, "ip:::ffff:77.88.8.8", "true"},
    {"IPv4-mapped address outside", {}, {}, "ip:::ffff:8.8.8.8", "false"},
    {"IPv6 inside", {}, {}, "ip:2a02:6b8:ffff::1", "true"},
    {"IPv6 between two prefixes", {}, {}, "ip:2a02:6b9:1::", "false"},
    {"IPv6 with a zone", {}, {}, "ip:2a02:6b8::1%eth0", "false"},

    // Line checks, with a manifest that matches the edited files.
    {"overlapping prefixes", set("ipv4.txt", "10.0.0.0/8\n10.1.0.0/16\n"), {}, "",
     "unsorted/overlapping routing prefix \"10.1.0.0/16\""},
    {"the same prefix twice", set("ipv4.txt", "10.0.0.0/16\n10.0.0.0/16\n"), {}, "",
     "unsorted/overlapping routing prefix \"10.0.0.0/16\""},
    {"unsorted prefixes", set("ipv4.txt", "10.1.0.0/16\n10.0.0.0/16\n"), {}, "",
     "unsorted/overlapping routing prefix \"10.0.0.0/16\""},
    {"adjacent prefixes are fine", set("ipv4.txt", "10.0.0.0/16\n10.1.0.0/16\n"), {}, "ip:10.1.2.3", "true"},
    {"IPv6 overlap", set("ipv6.txt", "2a02:6b8::/32\n2a02:6b8:1::/48\n"), {}, "",
     "unsorted/overlapping routing prefix \"2a02:6b8:1::/48\""},
    {"host bits set", set("ipv4.txt", "10.0.0.1/24\n"), {}, "", "invalid routing prefix \"10.0.0.1/24\""},
    {"a /0 prefix", set("ipv6.txt", "::/0\n"), {}, "", "invalid routing prefix \"::/0\""},
    {"IPv6 in the IPv4 file", set("ipv4.txt", "2a02:6b8::/32\n"), {}, "", "invalid routing prefix \"2a02:6b8::/32\""},
    {"IPv4 in the IPv6 file", set("ipv6.txt", "10.0.0.0/8\n"), {}, "", "invalid routing prefix \"10.0.0.0/8\""},
    {"a carriage return", set("ipv4.txt", "10.0.0.0/8\r\n"), {}, "", "invalid routing prefix \"10.0.0.0/8\\r\""},
    {"a domain line without a colon", append("domains.txt", "ru\n"), {}, "", "invalid routing domain \"ru\""},
    {"a domain line with an empty name", append("domains.txt", "domain:\n"), {}, "",
     "invalid routing domain \"domain:\""},
    {"a domain not in canonical form", append("domains.txt", "domain:Mail.ru\n"), {}, "",
     "invalid routing domain \"domain:Mail.ru\""},
    {"a Unicode domain", append("domains.txt", "domain:рф\n"), {}, "", "invalid routing domain \"domain:рф\""},
    {"an unknown matcher", append("domains.txt", "regexp:mail.ru\n"), {}, "",
     "unsupported routing matcher \"regexp\""},
    {"a trailing blank line", append("ipv6.txt", "\n"), [](auto& m) { entry(m, "ipv6.txt")["records"] = 2; }, "",
     "routing record count mismatch for ipv6.txt"},
    {"a trailing blank line counted as a record", append("ipv6.txt", "\n"), {}, "", "invalid routing prefix \"\""},
    {"no final line feed", set("domains.txt", "domain:mail.ru"),
     [](auto& m) { entry(m, "domains.txt")["records"] = 1; }, "",
     "routing record count mismatch for domains.txt"},
    {"an empty file", set("ipv6.txt", ""), [](auto& m) { entry(m, "ipv6.txt")["records"] = 1; }, "",
     "routing record count mismatch for ipv6.txt"},
    {"domains are checked before the prefix files", append("domains.txt", "x\n"),
     [](auto& m) { entry(m, "ipv4.txt")["bytes"] = 1; }, "", "invalid routing domain \"x\""},

    // Manifest checks.
    {"schema 2", {}, [](auto& m) { m["schema"] = 2; }, "", "unsupported routing manifest"},
    {"no schema", {}, [](auto& m) { m.erase("schema"); }, "", "unsupported routing manifest"},
    {"a fourth file", {}, [](auto& m) { m["files"].as_object()["x.txt"] = boost::json::object(); }, "",
     "unsupported routing manifest"},
    {"keys in any case", {},
     [](auto& m) {
       m["SCHEMA"] = m["schema"];
       m.erase("schema");
       entry(m, "ipv4.txt")["Bytes"] = entry(m, "ipv4.txt")["bytes"];
       entry(m, "ipv4.txt").erase("bytes");
       m["comment"] = "ignored";
     },
     "ip:77.88.0.1", "true"},
    {"an entry under another name", {},
     [](auto& m) {
       auto& files = m["files"].as_object();
       files["IPV4.TXT"] = files["ipv4.txt"];
       files.erase("ipv4.txt");
     },
     "", "routing data integrity check failed for ipv4.txt"},
    {"wrong size", {}, [](auto& m) { entry(m, "domains.txt")["bytes"] = 1; }, "",
     "routing data integrity check failed for domains.txt"},
    {"wrong digest", {}, [](auto& m) { entry(m, "ipv6.txt")["sha256"] = std::string(64, '0'); }, "",
     "routing data integrity check failed for ipv6.txt"},
    {"digest in upper case", {},
     [](auto& m) {
       std::string s(entry(m, "ipv4.txt")["sha256"].as_string());
       for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
       entry(m, "ipv4.txt")["sha256"] = s;
     },
     "", "routing data integrity check failed for ipv4.txt"},
    {"zero records", set("ipv4.txt", ""), [](auto& m) { entry(m, "ipv4.txt")["records"] = 0; }, "",
     "routing data integrity check failed for ipv4.txt"},
    {"one record too many", {}, [](auto& m) { entry(m, "ipv6.txt")["records"] = 3; }, "",
     "routing record count mismatch for ipv6.txt"},
    {"another version", {}, [](auto& m) { m["version"] = "0123456789abcdef0123"; }, "",
     "routing policy version differs from content"},
    {"the whole digest as version", {},
     [](auto& m) {
       std::string v(m["version"].as_string());
       m["version"] = v + "00";
     },
     "", "routing policy version differs from content"},
    {"a version in upper case", {},
     [](auto& m) {
       std::string v(m["version"].as_string());
       for (char& c : v) c = char(std::toupper(static_cast<unsigned char>(c)));
       m["version"] = v;
     },
     "", "routing policy version differs from content"},
    {"schema of the wrong type", {}, [](auto& m) { m["schema"] = "1"; }, "",
     "json: cannot decode string as integer (field manifest.schema)"},
    {"an entry of the wrong type", {}, [](auto& m) { m["files"].as_object()["ipv6.txt"] = 5; }, "",
     "json: cannot decode int64 as object (field manifest.files.ipv6.txt)"},
};

Result<PolicyPtr> load(const Case& c) {
  Tree t;
  if (c.files) c.files(t);
  auto m = t.manifest();
  if (c.manifest) c.manifest(m);
  return readPolicy(t.reader(boost::json::serialize(m)));
}

TEST(Policy, EdgeCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto p = load(c);
    if (c.query.empty()) {
      ASSERT_FALSE(p) << "read a policy";
      EXPECT_EQ(p.error().text(), c.want);
      continue;
    }
    ASSERT_TRUE(p) << p.error().text();
    bool got = false;
    if (c.query.starts_with("domain:")) {
      got = (*p)->Domain(c.query.substr(7));
    } else {
      auto addr = IPAddr::parse(c.query.substr(3));
      ASSERT_TRUE(addr) << addr.error().text();
      got = (*p)->IP(*addr);
    }
    EXPECT_EQ(got ? "true" : "false", c.want);
  }
}

TEST(Policy, ManifestAndFileReadErrorsPassThrough) {
  Tree t;
  auto p = readPolicy(t.reader("{\"schema\":1,"));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().text().starts_with("json: ")) << p.error().text();

  std::string whole = boost::json::serialize(t.manifest());
  t.files.erase("ipv4.txt");
  p = readPolicy(t.reader(whole));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "open data/ipv4.txt: file does not exist");

  auto manifest = [](std::string_view) -> Result<std::string_view> { return fail("open data/manifest.json: gone"); };
  p = readPolicy(manifest);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "open data/manifest.json: gone");
}

TEST(Policy, InvalidAddressMatchesNothing) {
  Tree t;
  auto p = readPolicy(t.reader(boost::json::serialize(t.manifest())));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE((*p)->IP(IPAddr()));
  EXPECT_EQ((*p)->Version().size(), 20u);
  EXPECT_EQ((*p)->v4().size(), 3u);
  EXPECT_EQ((*p)->exact().size(), 1u);
  EXPECT_EQ((*p)->suffix().size(), 2u);
}

// The data compiled into the program verifies, and answers for a few
// well-known Russian and foreign names and addresses.
TEST(Policy, EmbeddedData) {
  const Result<PolicyPtr>& p = loadPolicy();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(&loadPolicy(), &p);
  auto manifest = boost::json::parse(*embeddedFile("data/manifest.json")).as_object();
  EXPECT_EQ((*p)->Version(), manifest["version"].as_string());
  auto& counts = manifest["source"].as_object()["counts"].as_object();
  EXPECT_EQ((*p)->suffix().size(), std::size_t(counts["suffix_rules"].as_int64()));
  EXPECT_EQ((*p)->exact().size(), std::size_t(counts["exact_rules"].as_int64()));
  EXPECT_EQ((*p)->v4().size(), std::size_t(counts["ipv4_prefixes"].as_int64()));
  EXPECT_EQ((*p)->v6().size(), std::size_t(counts["ipv6_prefixes"].as_int64()));

  for (const char* name : {"yandex.ru", "mail.ru.", "GOSUSLUGI.RU", "кремль.рф", "vk.com", "m.vk.com", "москва",
                           "www.kaspersky.com", "sub.domain.su"}) {
    EXPECT_TRUE((*p)->Domain(name)) << name;
  }
  for (const char* name : {"google.com", "example.org", "rus", "x.kaspersky.com", "vk.company.example"}) {
    EXPECT_FALSE((*p)->Domain(name)) << name;
  }
  for (const char* a : {"77.88.8.8", "87.250.250.242", "::ffff:77.88.8.8", "2a02:6b8::feed:ff"}) {
    EXPECT_TRUE((*p)->IP(*IPAddr::parse(a))) << a;
  }
  for (const char* a : {"8.8.8.8", "1.1.1.1", "2001:4860:4860::8888", "::1", "10.0.0.1"}) {
    EXPECT_FALSE((*p)->IP(*IPAddr::parse(a))) << a;
  }
}

}  // namespace
}  // namespace marlevo::rupolicy
