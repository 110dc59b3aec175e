// The reader's strict checks, each against the inputs that must fail it.
#include "bundle/strict.hpp"

#include <gtest/gtest.h>

#include "bundle/errors.hpp"
#include "support.hpp"

namespace marlevo::bundle {
namespace {

using namespace testing;

constexpr std::array<std::string_view, 3> kKeys = {"a", "b", "c"};

TEST(CheckedObject, KnownKeysOnceInExactlyOneObject) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
  } cases[] = {
      {"members", R"({"a":1,"b":{"x":[1,{"y":"}"}]},"c":"\"q\""})", true},
      {"white space around", " \n{\"a\" : 1}\t\r\n", true},
      {"empty object", "{}", true},
      {"empty input", "", false},
      {"white space only", "  ", false},
      {"array", "[1]", false},
      {"string", R"("a")", false},
      {"unknown key", R"({"a":1,"d":2})", false},
      {"repeated key", R"({"a":1,"a":1})", false},
      {"repeated key written with an escape", R"({"a":1,"\u0061":2})", false},
      {"repeated key, one null", R"({"a":null,"a":1})", false},
      {"trailing text", R"({"a":1}x)", false},
      {"second object", R"({"a":1}{"b":2})", false},
      {"invalid UTF-8 in a string", "{\"a\":\"\xff\"}", false},
      {"cut short", R"({"a":1)", false},
  };
  for (const auto& c : cases) {
    auto r = checkedObject(c.input, kKeys);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), errs::profile()) << c.name;
    }
  }
  auto members = checkedObject(R"({"a":null,"b":{"x":[1,{"y":"}"}]},"c":"\"q\""})", kKeys);
  ASSERT_TRUE(members);
  EXPECT_FALSE(members->contains("a"));  // null is absent
  EXPECT_EQ(members->at("b"), R"({"x":[1,{"y":"}"}]})");
  EXPECT_EQ(members->at("c"), R"("\"q\"")");
}

TEST(ValidPEM, CertificatesOnly) {
  const std::string& cert = Material::get().certPEM;  // ends with a line feed
  std::string body = cert.substr(cert.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  struct Case {
    const char* name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"one certificate", cert, true},
      {"two, white space between and around", "\n " + cert + "\n\n" + Material::get().otherCertPEM + "\t\n", true},
      {"without a final line feed", cert.substr(0, cert.size() - 1), true},
      {"CRLF line ends", [&] {
         std::string s;
         for (char ch : cert) s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return s;
       }(), true},
      {"empty", "", false},
      {"white space", " \n", false},
      {"private key", Material::get().keyPEM, false},
      {"certificate then a key", cert + Material::get().keyPEM, false},
      {"certificate then junk", cert + "junk\n", false},
      {"junk after the end line", cert.substr(0, cert.size() - 1) + "junk", false},
      {"junk before", "x" + cert, false},
      {"a header", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body + "-----END CERTIFICATE-----\n",
       false},
      {"a second begin marker inside", "-----BEGIN CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + body +
                                            "-----END CERTIFICATE-----\n", false},
      {"no end line", cert.substr(0, cert.find("-----END")), false},
      {"end marker inside a line", "-----BEGIN CERTIFICATE-----\n" + body.substr(0, body.size() - 1) +
                                       "-----END CERTIFICATE-----\n", false},
      {"not Base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false},
      {"Base64 of no certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", false},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
      {"other type", "-----BEGIN X509 CRL-----\n" + body + "-----END X509 CRL-----\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPEM(c.pem), c.ok) << c.name;
}

TEST(FramedECHConfigs, LengthsMustAddUp) {
  struct Case {
    const char* name;
    Bytes list;
    bool ok;
  } cases[] = {
      {"one configuration", {0, 5, 0xfe, 0x0d, 0, 1, 0xaa}, true},
      {"an unknown version first", {0, 9, 0x00, 0x01, 0, 0, 0xfe, 0x0d, 0, 1, 0xaa}, true},
      {"a generated list", Material::get().echList, true},
      {"shorter than 6 bytes", {0, 3, 0xfe, 0x0d, 0}, false},
      {"outer length too long", {0, 6, 0xfe, 0x0d, 0, 1, 0xaa}, false},
      {"outer length too short", {0, 4, 0xfe, 0x0d, 0, 1, 0xaa}, false},
      {"inner length past the end", {0, 5, 0xfe, 0x0d, 0, 2, 0xaa}, false},
      {"a truncated configuration head", {0, 7, 0xfe, 0x0d, 0, 1, 0xaa, 0x00, 0x01}, false},
      {"an empty ECH configuration", {0, 9, 0xfe, 0x0d, 0, 0, 0x00, 0x01, 0, 1, 0xaa}, false},
      {"only empty configurations", {0, 8, 0x00, 0x01, 0, 0, 0x00, 0x02, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(framedECHConfigs(c.list), c.ok) << c.name;
}

}  // namespace
}  // namespace marlevo::bundle
