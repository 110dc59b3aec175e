// The shipped data is exactly what scripts/rupolicy-data makes from the
// installed tor-geoipdb package and the hand-written domain list, and the
// program embeds exactly the shipped files.
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "rupolicy/embedded.hpp"
#include "tls/crypto.hpp"

namespace marlevo::rupolicy {
namespace {

const std::string kSource = MARLEVO_SOURCE_DIR;
const std::string kData = kSource + "/src/rupolicy/data";
const char* const kFiles[] = {"manifest.json", "domains.txt", "ipv4.txt", "ipv6.txt", "NOTICE"};

TEST(Data, EmbeddedFilesAreTheShippedOnes) {
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    auto shipped = readFile(kData + "/" + name);
    ASSERT_TRUE(shipped) << shipped.error().text();
    auto embedded = embeddedFile(std::string("data/") + name);
    ASSERT_TRUE(embedded) << embedded.error().text();
    EXPECT_TRUE(*embedded == *shipped);
  }
  auto missing = embeddedFile("data/other.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open data/other.txt: file does not exist");
}

TEST(Data, ToolRebuildsTheShippedFilesByteForByte) {
  namespace fs = std::filesystem;
  fs::path out = fs::temp_directory_path() / ("rupolicy-data-" + std::to_string(::getpid()));
  fs::remove_all(out);
  std::string command = kSource + "/scripts/rupolicy-data --out " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  auto manifest = readFile(kData + "/manifest.json");
  ASSERT_TRUE(manifest) << manifest.error().text();
  auto inputs = boost::json::parse(*manifest).at("source").at("inputs").as_array();
  for (const auto& input : inputs) {
    const auto& in = input.as_object();
    if (!in.contains("package")) continue;
    std::string path(in.at("path").as_string());
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes) << bytes.error().text();
    // A changed package would make every comparison below fail; say why.
    ASSERT_EQ(hexEncode(tls::sha256(*bytes)), in.at("sha256").as_string())
        << path << " is not the one the shipped data was built from (" << in.at("package").as_string() << " "
        << in.at("package_version").as_string() << "): run scripts/rupolicy-data and commit the result";
  }
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    auto rebuilt = readFile((out / name).string());
    auto shipped = readFile(kData + "/" + name);
    ASSERT_TRUE(rebuilt) << rebuilt.error().text();
    ASSERT_TRUE(shipped) << shipped.error().text();
    EXPECT_TRUE(*rebuilt == *shipped) << "src/rupolicy/data/" << name << " differs from what scripts/rupolicy-data makes";
  }
  fs::remove_all(out);
}

}  // namespace
}  // namespace marlevo::rupolicy
