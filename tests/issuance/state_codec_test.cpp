#include "issuance/state_codec.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "fixture.hpp"
#include "issuance/errors.hpp"
#include "issuance/state_file.hpp"

namespace marlevo::issuance::testing {
namespace {

using namespace std::chrono_literals;

std::string textOf(const Result<Records>& r) { return r ? "" : r.error().text(); }

// Fills {{A}}, {{B}}, {{U}} (the "uuid" ID of uuid(1)), {{T1}}, {{T2}} and
// {{UUID}} in a template.
std::string fill(std::string text) {
  const std::pair<std::string, std::string> keys[] = {
      {"{{A}}", issuanceID(kSubscriptionLabel, token43(1))},
      {"{{B}}", issuanceID(kSubscriptionLabel, token43(2))},
      {"{{U}}", issuanceID(kUUIDLabel, uuid(1))},
      {"{{T1}}", token43(11)},
      {"{{T2}}", token43(12)},
      {"{{UUID}}", uuid(1)},
  };
  for (const auto& [key, value] : keys) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return text;
}

// `n` revoked enrollment records.
Records revokedRecords(unsigned n) {
  Records out;
  for (unsigned i = 0; i < n; ++i) {
    IssuedPeer r;
    r.kind = Kind::v2Operation;
    r.revoked = SystemTime(std::chrono::seconds(1'900'000'000 + i));
    out[issuanceID(kSubscriptionLabel, std::to_string(i))] = r;
  }
  return out;
}

// An ID whose first character is written as a \u escape.
std::string escapedFirst(const std::string& id) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(id[0]));
  return esc + id.substr(1);
}

TEST(StateReader, Rules) {
  const std::string a1 = R"("{{A}}":{"address":"10.77.0.2","token":"{{T1}}"})";
  const std::string b2 = R"("{{B}}":{"address":"10.77.0.3","token":"{{T2}}"})";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: read
  };
  const std::vector<Case> cases = {
      {"empty state", "{}\n", ""},
      {"white space around", " \t\r\n{ \n }\r\n\t ", ""},
      {"two records", "{" + a1 + "," + b2 + "}\n", ""},
      {"no final line feed", "{" + a1 + "}", ""},
      {"pretty-printed", "{\n  " + a1 + " ,\n  " + b2 + "\n}\n", ""},
      {"null times", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","expires_at":null,"revoked_at":null}})", ""},
      {"escaped names", "{\"" + escapedFirst(fill("{{A}}")) + R"(":{"address":"10.77.0.2","\u0074oken":"{{T1}}"}})", ""},
      {"trailing text", "{" + a1 + "}x", "unexpected trailing issued peer data"},
      {"a second object", "{" + a1 + "}\n{}", "unexpected trailing issued peer data"},
      {"repeated ID", "{" + a1 + "," + a1 + "}", "duplicate issued peer ID"},
      {"upper-case ID", R"({"A)" + fill("{{A}}").substr(1) + R"(":{"address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"63-character ID", R"({")" + fill("{{A}}").substr(1) + R"(":{"address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"unknown member", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","comment":"x"}})",
       "invalid or oversized issued peer record"},
      {"public as a string", R"({"{{A}}":{"public":"true","address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"public null", R"({"{{A}}":{"public":null,"address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"member twice", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"kind as a number", R"({"{{A}}":{"kind":1,"address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"record not an object", R"({"{{A}}":[]})", "invalid or oversized issued peer record"},
      {"not an object", "[]", "invalid or oversized issued peer record"},
      {"empty file", "", "invalid or oversized issued peer record"},
      {"unterminated", "{" + a1, "invalid or oversized issued peer record"},
      {"trailing comma", "{" + a1 + ",}", "invalid or oversized issued peer record"},
      {"bad escape", R"({"{{A}}":{"address":"10.77.0.2","token":"\x"}})", "invalid or oversized issued peer record"},
      {"control character", "{\"{{A}}\":{\"address\":\"10.77.0.2\",\"token\":\"a\tb\"}}",
       "invalid or oversized issued peer record"},
      {"truncated literal", R"({"{{A}}":{"public":tru,"address":"10.77.0.2","token":"{{T1}}"}})",
       "invalid or oversized issued peer record"},
      {"bad address", R"({"{{A}}":{"address":"10.77.0","token":"{{T1}}"}})", "invalid or oversized issued peer record"},
      {"bad time", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","expires_at":"2030-13-01T00:00:00Z"}})",
       "invalid or oversized issued peer record"},
      {"duplicated token", "{" + a1 + R"(,"{{B}}":{"address":"10.77.0.3","token":"{{T1}}"}})",
       "duplicate issued credential"},
      {"conflicting UUID identity",
       R"({"{{A}}":{"address":"10.77.0.2","token":"{{UUID}}"},"{{U}}":{"kind":"v2_uuid","revoked_at":"2030-01-01T00:00:00Z"}})",
       "conflicting issued UUID identity"},
      {"UUID fixed record under its own ID", R"({"{{U}}":{"address":"10.77.0.2","token":"{{UUID}}"}})", ""},
      {"zero expiry", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","expires_at":"1970-01-01T00:00:00Z"}})",
       "invalid issued peer record"},
      {"revoked with a token", R"({"{{A}}":{"address":"10.77.0.2","token":"{{T1}}","revoked_at":"2030-01-01T00:00:00Z"}})",
       "invalid issued peer record"},
      {"neither token nor revocation", R"({"{{A}}":{"address":"10.77.0.2"}})", "invalid issued peer record"},
      {"malformed token", R"({"{{A}}":{"address":"10.77.0.2","token":"abc"}})", "invalid issued peer record"},
      {"fixed record without address", R"({"{{A}}":{"token":"{{T1}}"}})", "invalid fixed-address issuer record"},
      {"fixed record with IPv6", R"({"{{A}}":{"address":"fd00::2","token":"{{T1}}"}})",
       "invalid fixed-address issuer record"},
      {"fixed record with mapped IPv4", R"({"{{A}}":{"address":"::ffff:10.77.0.2","token":"{{T1}}"}})",
       "invalid fixed-address issuer record"},
      {"subscription", R"({"{{U}}":{"kind":"v2_uuid","token":"{{UUID}}"}})", ""},
      {"subscription with address", R"({"{{U}}":{"kind":"v2_uuid","address":"10.77.0.2","token":"{{UUID}}"}})",
       "invalid v2 subscription credential"},
      {"subscription under another ID", R"({"{{A}}":{"kind":"v2_uuid","token":"{{UUID}}"}})",
       "invalid v2 subscription credential"},
      {"public subscription", R"({"{{U}}":{"public":true,"kind":"v2_uuid","token":"{{UUID}}"}})",
       "invalid v2 subscription credential"},
      {"expiring subscription",
       R"({"{{U}}":{"kind":"v2_uuid","token":"{{UUID}}","expires_at":"2030-01-01T00:00:00Z"}})",
       "invalid v2 subscription credential"},
      {"revoked subscription", R"({"{{A}}":{"kind":"v2_uuid","revoked_at":"2030-01-01T00:00:00Z"}})", ""},
      {"enrollment", R"({"{{A}}":{"public":true,"kind":"v2_operation","token":"{{T1}}"}})", ""},
      {"expiring local enrollment",
       R"({"{{A}}":{"kind":"v2_operation","token":"{{T1}}","expires_at":"2030-01-01T00:00:00Z"}})", ""},
      {"expiring public enrollment",
       R"({"{{A}}":{"public":true,"kind":"v2_operation","token":"{{T1}}","expires_at":"2030-01-01T00:00:00Z"}})",
       "invalid v2 enrollment record"},
      {"enrollment with a UUID token", R"({"{{A}}":{"kind":"v2_operation","token":"{{UUID}}"}})",
       "invalid v2 enrollment record"},
      {"unknown kind", R"({"{{A}}":{"kind":"v3","token":"{{T1}}"}})", "unknown issued peer record kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(decodeIssuedRecords(fill(c.text))), c.want);
  }
}

TEST(StateReader, DecodesEveryMember) {
  auto records = decodeIssuedRecords(fill(
      R"({"{{A}}":{"public":true,"address":"10.77.0.2","token":"{{T1}}","expires_at":"2030-01-02T03:04:05.5+01:00"},)"
      R"("{{B}}":{"public":false,"kind":"v2_operation","revoked_at":"2029-01-01T00:00:00Z"}})"));
  ASSERT_TRUE(records) << records.error().text();
  const IssuedPeer& a = records->at(fill("{{A}}"));
  EXPECT_TRUE(a.isPublic);
  EXPECT_EQ(a.kind, Kind::fixedAddress);
  EXPECT_EQ(a.address, ip("10.77.0.2"));
  EXPECT_EQ(a.token, token43(11));
  EXPECT_EQ(a.expires, *parseRFC3339("2030-01-02T02:04:05.5Z"));
  EXPECT_FALSE(a.revoked);
  const IssuedPeer& b = records->at(fill("{{B}}"));
  EXPECT_EQ(b.kind, Kind::v2Operation);
  EXPECT_FALSE(b.address.valid());
  EXPECT_TRUE(b.token.empty());
  EXPECT_EQ(b.revoked, *parseRFC3339("2029-01-01T00:00:00Z"));
}

// One entry may take kMaxEntryBytes of input beyond the end of the one
// before it, white space and separator included; not one byte more.
TEST(StateReader, EntryInputIsBounded) {
  const std::string first = fill(R"("{{A}}":{"address":"10.77.0.2","token":"{{T1}}"})");
  const std::string second = fill(R"("{{B}}":{"address":"10.77.0.3","token":"{{T2}}"})");
  for (std::size_t over : {0u, 1u}) {
    SCOPED_TRACE(over);
    std::string pad1(kMaxEntryBytes - 1 - first.size() + over, ' ');
    std::string pad2(kMaxEntryBytes - 1 - second.size(), '\n');
    std::string text = "{" + pad1 + first + "," + pad2 + second + "}";
    EXPECT_EQ(textOf(decodeIssuedRecords(text)), over ? "invalid or oversized issued peer record" : "");
    text = "{" + first + "," + std::string(kMaxEntryBytes - 1 - second.size() + over, '\t') + second + "}";
    EXPECT_EQ(textOf(decodeIssuedRecords(text)), over ? "invalid or oversized issued peer record" : "");
  }
  // The bound is per entry: a large state reads whole, and after the
  // closing brace any amount of white space may follow.
  const Records many = revokedRecords(5000);
  auto text = encodeIssuedRecords(many);
  ASSERT_TRUE(text);
  ASSERT_GT(text->size(), 100 * kMaxEntryBytes);
  auto read = decodeIssuedRecords(*text + std::string(3 * kMaxEntryBytes, ' '));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, many);
}

// A source that never ends: the reader gives up within one entry's bound
// instead of buffering what it is fed.
class EndlessSource final : public ByteSource {
 public:
  explicit EndlessSource(std::string head, char fill) : head_(std::move(head)), fill_(fill) {}
  Result<std::size_t> read(std::span<char> out) override {
    std::size_t n = 0;
    for (; n < out.size(); ++n) out[n] = served_ + n < head_.size() ? head_[served_ + n] : fill_;
    served_ += n;
    return n;
  }
  std::size_t served() const { return served_; }

 private:
  std::string head_;
  char fill_;
  std::size_t served_ = 0;
};

TEST(StateReader, StopsOnEndlessInput) {
  for (auto [head, fill] : {std::pair<std::string, char>{"{\"", 'a'}, {"{", ' '}, {"{\"" + std::string(64, 'a'), ' '}}) {
    SCOPED_TRACE(head);
    EndlessSource src(head, fill);
    EXPECT_EQ(textOf(decodeIssuedRecords(src)), "invalid or oversized issued peer record");
    EXPECT_LE(src.served(), 3 * 4096u);
  }
}

TEST(StateWriter, CompactForm) {
  EXPECT_EQ(*encodeIssuedRecords({}), "{}\n");
  Records records;
  IssuedPeer fixed;
  fixed.isPublic = true;
  fixed.address = ip("10.77.0.2");
  fixed.token = token43(1);
  fixed.expires = *parseRFC3339("2030-01-02T03:04:05.25Z");
  IssuedPeer gone;
  gone.kind = Kind::v2UUID;
  gone.expires = std::nullopt;
  gone.revoked = *parseRFC3339("2029-01-01T00:00:00+02:00");
  const std::string a = issuanceID(kInstallationLabel, token43(7));
  const std::string u = issuanceID(kUUIDLabel, uuid(3));
  records[a] = fixed;
  records[u] = gone;
  auto text = encodeIssuedRecords(records);
  ASSERT_TRUE(text);
  const std::string fixedText = "\"" + a + "\":{\"public\":true,\"address\":\"10.77.0.2\",\"token\":\"" + token43(1) +
                                "\",\"expires_at\":\"2030-01-02T03:04:05.25Z\"}";
  const std::string goneText = "\"" + u + "\":{\"kind\":\"v2_uuid\",\"revoked_at\":\"2028-12-31T22:00:00Z\"}";
  EXPECT_TRUE(*text == "{" + fixedText + "," + goneText + "}\n" || *text == "{" + goneText + "," + fixedText + "}\n")
      << *text;
  auto back = decodeIssuedRecords(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, records);
}

TEST(StateWriter, RefusesWhatCannotBeRead) {
  IssuedPeer r;
  r.address = ip("10.77.0.2");
  r.token = token43(1);
  EXPECT_EQ(encodeIssuedRecords({{"NOT-AN-ID", r}}).error().text(), "invalid or oversized issued peer record");
  r.token = std::string(kMaxEntryBytes, 'A');
  EXPECT_EQ(encodeIssuedRecords({{issuanceID(kUUIDLabel, uuid(1)), r}}).error().text(),
            "invalid or oversized issued peer record");
  // The largest entry that still fits: with its separator exactly the bound.
  const std::string id = issuanceID(kUUIDLabel, uuid(1));
  const std::size_t overhead = ("\"" + id + "\":{\"address\":\"10.77.0.2\",\"token\":\"\"}").size();
  r.token = std::string(kMaxEntryBytes - 1 - overhead, 'A');
  EXPECT_TRUE(encodeIssuedRecords({{id, r}}));
  r.token.push_back('A');
  EXPECT_FALSE(encodeIssuedRecords({{id, r}}));
}

TEST(StateWriter, FlushesThroughItsBuffer) {
  const Records many = revokedRecords(2000);
  std::string joined;
  std::size_t chunks = 0;
  Status s = writeIssuedRecords(many, [&](std::string_view chunk) -> Status {
    EXPECT_LE(chunk.size(), kWriteBufferBytes);
    joined.append(chunk);
    ++chunks;
    return {};
  });
  ASSERT_TRUE(s);
  EXPECT_GT(chunks, 2u);
  EXPECT_EQ(joined, *encodeIssuedRecords(many));
  EXPECT_EQ(*decodeIssuedRecords(joined), many);
}

TEST(StateFile, PrivateRegularFileOnly) {
  TempDir dir;
  const std::string path = dir.sub("issued-peers.json");
  auto missing = readIssuedRecords(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isMissing(missing.error()));

  ASSERT_TRUE(writeNewFile(path, "{}\n", 0600));
  EXPECT_TRUE(readIssuedRecords(path));
  ASSERT_TRUE(writeNewFile(dir.sub("ro"), "{}\n", 0400));
  EXPECT_TRUE(readIssuedRecords(dir.sub("ro")));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(readIssuedRecords(path).error().text(), "config must be a regular private file (chmod 600)");
  ASSERT_EQ(::mkdir(dir.sub("d").c_str(), 0700), 0);
  EXPECT_EQ(readIssuedRecords(dir.sub("d")).error().text(), "config must be a regular private file (chmod 600)");
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  EXPECT_EQ(readIssuedRecords(dir.sub("fifo")).error().text(), "config must be a regular private file (chmod 600)");
}

TEST(StateFile, PersistReplacesWholeOrNothing) {
  TempDir dir;
  const std::string path = dir.sub("issued-peers.json");
  IssuedPeer r;
  r.address = ip("10.77.0.2");
  r.token = token43(1);
  const Records one{{issuanceID(kUUIDLabel, uuid(1)), r}};
  PersistResult first = persistRecords(path, one);
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_TRUE(first.renamed);
  EXPECT_EQ(*readIssuedRecords(path), one);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Failing before the rename leaves the old file and no temporary.
  const Error injected = Error::make("injected");
  PersistResult before = persistRecords(path, {}, [&](PersistStep step) -> Status {
    if (step == PersistStep::beforeRename) return fail(injected);
    return {};
  });
  EXPECT_FALSE(before.renamed);
  EXPECT_TRUE(is(before.status.error(), injected));
  EXPECT_EQ(*readIssuedRecords(path), one);
  // After the rename the new state is in place, and the failure is told.
  PersistResult after = persistRecords(path, {}, [&](PersistStep step) -> Status {
    if (step == PersistStep::afterRename) return fail(injected);
    return {};
  });
  EXPECT_TRUE(after.renamed);
  EXPECT_FALSE(after.status);
  EXPECT_EQ(*readIssuedRecords(path), Records{});
  // An oversized record is refused before anything is renamed.
  r.token = std::string(4096, 'A');
  PersistResult bad = persistRecords(path, {{issuanceID(kUUIDLabel, uuid(2)), r}});
  EXPECT_FALSE(bad.renamed);
  EXPECT_EQ(bad.status.error().text(), "invalid or oversized issued peer record");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "issued-peers.json");
  }
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace marlevo::issuance::testing
