// The management credential: the file rules, the bearer check and the
// request body.
#include "api/management.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tls/crypto.hpp"

namespace marlevo::api {
namespace {

namespace fs = std::filesystem;

// 64 characters of unpadded URL-safe Base64: 48 zero bytes.
const std::string kToken(64, 'A');

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/marlevo-management-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { fs::remove_all(path); }
  std::string profile() const { return path + "/server.json"; }
  std::string token() const { return path + "/management.token"; }
  void write(const std::string& text, mode_t mode = 0600) const {
    std::ofstream(token(), std::ios::binary | std::ios::trunc) << text;
    ::chmod(token().c_str(), mode);
  }
};

TEST(ManagementDigest, FileRules) {
  struct Case {
    const char* name;
    std::function<void(const Dir&)> setup;
    std::string err;  // empty: a digest of kToken
  };
  const Case cases[] = {
      {"64 characters and a line feed", [](const Dir& d) { d.write(kToken + "\n"); }, ""},
      {"64 characters", [](const Dir& d) { d.write(kToken); }, ""},
      {"65 characters", [](const Dir& d) { d.write(kToken + "A"); }, "invalid management.token"},
      {"63 characters", [](const Dir& d) { d.write(kToken.substr(1)); }, "invalid management.token"},
      {"a carriage return", [](const Dir& d) { d.write(kToken.substr(1) + "\r\n"); }, "invalid management.token"},
      {"two line feeds", [](const Dir& d) { d.write(kToken + "\n\n"); }, "invalid management.token"},
      {"not Base64", [](const Dir& d) { d.write(std::string(63, 'A') + "*"); }, "invalid management.token"},
      {"mode 0640", [](const Dir& d) { d.write(kToken, 0640); },
       "management.token needs a service-owned private file (0600) and protected directory"},
      {"mode 0400", [](const Dir& d) { d.write(kToken, 0400); },
       "management.token needs a service-owned private file (0600) and protected directory"},
      {"a directory others may write", [](const Dir& d) {
         d.write(kToken);
         ::chmod(d.path.c_str(), 0777);
       },
       "management.token needs a service-owned private file (0600) and protected directory"},
      {"a symbolic link", [](const Dir& d) {
         std::ofstream(d.path + "/real", std::ios::binary) << kToken;
         ::chmod((d.path + "/real").c_str(), 0600);
         fs::create_symlink(d.path + "/real", d.token());
       },
       "management.token needs a service-owned private file (0600) and protected directory"},
      {"a directory of that name", [](const Dir& d) { fs::create_directory(d.token()); },
       "management.token needs a service-owned private file (0600) and protected directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dir d;
    ::chmod(d.path.c_str(), 0700);
    c.setup(d);
    auto got = loadManagementDigest(d.profile());
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, tls::sha256(kToken));
  }
}

TEST(ManagementDigest, AbsentMeansOff) {
  Dir d;
  ::chmod(d.path.c_str(), 0700);
  auto got = loadManagementDigest(d.profile());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

TEST(ManagementBearer, ExactlyTheTokenBehindBearer) {
  ManagementDigest digest = tls::sha256(kToken);
  std::string other = kToken;
  other[63] = 'B';
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer " + kToken, true},
      {"Bearer " + other, false},
      {"bearer " + kToken, false},
      {"Bearer  " + kToken, false},
      {"Bearer " + kToken + " ", false},
      {"Bearer " + kToken.substr(1), false},
      {"Bearer ", false},
      {"Basic " + kToken, false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validManagementBearer(c.header, digest), c.ok) << c.header;
}

TEST(ManagementRequest, OneObjectWithOnlyAToken) {
  struct Case {
    std::string body;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"token":"0f8fad5b-d9cb-469f-a165-70867728950e"})", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {" {\"token\" : \"x\"} \n", "x"},
      {R"({"token":""})", std::nullopt},
      {R"({"token":"x","note":"y"})", std::nullopt},
      {R"({"Token":"x"})", std::nullopt},
      {R"({"token":1})", std::nullopt},
      {R"(["x"])", std::nullopt},
      {R"({"token":"x"} {})", std::nullopt},
      {R"({"token":"x"}x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(managementRequestToken(c.body), c.token) << c.body;
}

}  // namespace
}  // namespace marlevo::api
