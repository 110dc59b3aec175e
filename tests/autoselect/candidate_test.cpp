// Reading the candidate list, and what each candidate gives a probe.
#include "autoselect/candidate.hpp"

#include <gtest/gtest.h>

#include "autoselect/errors.hpp"
#include "carrier/token.hpp"
#include "config/provision.hpp"
#include "support.hpp"

namespace marlevo::autoselect {
namespace {

using namespace testing;

TEST(ParseCandidates, AnArrayOfObjects) {
  auto list = parseCandidates(
      R"([{"id":"A","name":"n","launch":{"x":1},"extra":[1]},null,{"bundle":"b","id":"B","id":"C"}])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "A");
  EXPECT_EQ((*list)[0].name, "n");
  EXPECT_EQ((*list)[0].launch, R"({"x":1})");
  EXPECT_FALSE((*list)[0].bundle);
  EXPECT_EQ((*list)[1].id, "");
  EXPECT_EQ((*list)[2].id, "C");  // the last of a repeated key
  EXPECT_EQ((*list)[2].bundle, R"("b")");
  EXPECT_TRUE(parseCandidates("[]"));

  for (std::string bad : {"", "{}", "[1]", R"(["x"])", R"([{"id":1}])", R"([{"name":[]}])", "[{}", "[]x", "[{}]]"}) {
    auto r = parseCandidates(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), errs::invalidCandidateList()) << bad;
  }
}

TEST(CandidateOptions, ProbesGetAllowedRoutesWithoutTokens) {
  bj::object launch = launchObject();
  launch["profile"].as_object()["token"] = *carrier::NewToken();
  auto optionsOf = [](const bj::object& c) {
    auto list = parseCandidates("[" + bj::serialize(c) + "]");
    EXPECT_TRUE(list);
    return list->front().Options();
  };

  auto fromLaunch = optionsOf(candidate(uuid(1), launch));
  ASSERT_TRUE(fromLaunch);
  EXPECT_EQ(fromLaunch->token, "");
  EXPECT_EQ(fromLaunch->dialAddress, "198.51.100.7:8443");
  EXPECT_EQ(fromLaunch->trustPEM, exitPEM());

  // A bundle as provision writes it.
  profile::Client client;
  client.device = {"mar0", 1280};
  client.transport = "h3-h2";
  client.origin = "https://198.51.100.7:8443";
  client.token = *carrier::NewToken();
  client.trustFile = "exit.pem";
  client.dialAddress = "198.51.100.7:8443";
  client.addresses = {IPAddr::v4(10, 77, 0, 2)};
  bj::object withBundle{{"id", uuid(2)}, {"bundle", bj::parse(config::writeClientBundle(client, exitPEM()))}};
  auto fromBundle = optionsOf(withBundle);
  ASSERT_TRUE(fromBundle);
  EXPECT_EQ(fromBundle->token, "");
  EXPECT_EQ(fromBundle->transport, "h3-h2");

  // A launch request may leave the token out; a bundle may not.
  EXPECT_TRUE(optionsOf(candidate(uuid(3))));
  client.token.clear();
  withBundle["bundle"] = bj::parse(config::writeClientBundle(client, exitPEM()));
  EXPECT_FALSE(optionsOf(withBundle));

  struct Case {
    const char* name;
    bj::object candidate;
  } refused[] = {
      {"not eligible", candidate("not-a-uuid")},
      {"a French name", candidate(uuid(4), launchObject(), "Marseille FR")},
      {"neither launch nor bundle", bj::object{{"id", uuid(5)}}},
      {"both", [] {
         bj::object c = candidate(uuid(6));
         c["bundle"] = c["launch"];
         return c;
       }()},
      {"a null launch", bj::object{{"id", uuid(7)}, {"launch", nullptr}}},
      {"a launch that does not parse", bj::object{{"id", uuid(8)}, {"launch", bj::object{{"profile", 1}}}}},
      {"a private exit", candidate(uuid(9), launchObject("10.1.2.3"))},
      {"a loopback exit", candidate(uuid(10), launchObject("127.0.0.1"))},
      {"an invalid token", [&] {
         bj::object l = launchObject();
         l["profile"].as_object()["token"] = "tok";
         return candidate(uuid(11), l);
       }()},
  };
  for (const auto& c : refused) EXPECT_FALSE(optionsOf(c.candidate)) << c.name;
}

TEST(IDCounts, RepeatsInAnyCaseDropOut) {
  std::vector<Candidate> list(4);
  list[0].id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  list[1].id = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  list[2].id = uuid(1);
  list[3].id = "";
  IDCounts counts(list);
  EXPECT_FALSE(counts.unique(list[0].id));
  EXPECT_FALSE(counts.unique(list[1].id));
  EXPECT_TRUE(counts.unique(list[2].id));
  EXPECT_TRUE(counts.unique(""));
  EXPECT_FALSE(counts.unique(uuid(2)));
}

}  // namespace
}  // namespace marlevo::autoselect
