// The two commands over real file descriptors, with scripted probes.
#include "autoselect/choose.hpp"

#include <gtest/gtest.h>

#include "autoselect/errors.hpp"
#include "core/context.hpp"
#include "support.hpp"

namespace marlevo::autoselect {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct Files {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  explicit Files(const std::string& input) {
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
  }
  ~Files() {
    std::fclose(in);
    std::fclose(out);
  }
  std::string output() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
};

// Succeeds after `after` unless the identifier is in `failing`.
ProbeFunc scripted(std::map<std::string, std::chrono::milliseconds> after, std::set<std::string> failing = {}) {
  return [after, failing](Context ctx, Job job) -> asio::awaitable<Status> {
    auto it = after.find(job.id);
    std::chrono::milliseconds d = it == after.end() ? 10ms : it->second;
    Status slept = co_await sleepFor(ctx, d);  // (g++ 12: see core/coro.hpp)
    if (!slept) co_return slept;
    if (failing.contains(job.id)) co_return fail("refused");
    co_return Status{};
  };
}

TEST(EligibleServers, PrintsTheUsableIdentifiersInInputOrder) {
  bj::object both = candidate(uuid(4));
  both["bundle"] = both["launch"];
  std::vector<bj::object> list{
      candidate(uuid(1)),
      bj::object{{"id", uuid(2)}, {"name", "Riga"}},  // neither: still listed
      candidate("00000000-0000-4000-8000-00000000000C"),
      both,
      candidate(uuid(5), launchObject(), "Lyon, France"),
      candidate(uuid(6), launchObject("100.64.1.1")),
      candidate(uuid(7)),
      candidate(uuid(7)),  // twice: neither counts
      bj::object{{"id", uuid(8)}, {"launch", "junk"}},
      candidate(uuid(9), launchObject("2001:db8::9")),
  };
  Files f(testing::list(list));
  ASSERT_TRUE(chooseRoute(Context::background(), f.in, f.out, true, false));
  EXPECT_EQ(f.output(), uuid(1) + "\n" + uuid(2) + "\n00000000-0000-4000-8000-00000000000C\n" + uuid(9) + "\n");
}

TEST(ChooseRoute, RefusesWhatIsNotACandidateList) {
  std::string huge = "[" + std::string(kMaxCandidateList, ' ') + "]";
  for (const std::string& input : {std::string(), std::string("{}"), std::string("[1]"), std::string("[{\"id\":2}]"),
                                   std::string("[] []"), huge}) {
    for (bool eligibleOnly : {true, false}) {
      Files f(input);
      Status s = chooseRoute(Context::background(), f.in, f.out, eligibleOnly, false, scripted({}));
      ASSERT_FALSE(s) << input.substr(0, 20);
      EXPECT_EQ(s.error(), errs::invalidCandidateList());
      EXPECT_EQ(f.output(), "");
    }
  }
}

TEST(SelectServer, PrintsTheFirstOrWithStreamEveryAnswer) {
  std::vector<bj::object> list{candidate(uuid(1)), candidate(uuid(2)), candidate(uuid(3)), candidate(uuid(4))};
  auto probe = scripted({{uuid(1), 150ms}, {uuid(2), 20ms}, {uuid(3), 80ms}, {uuid(4), 40ms}}, {uuid(4)});
  {
    Files f(testing::list(list));
    ASSERT_TRUE(chooseRoute(Context::background(), f.in, f.out, false, false, probe));
    EXPECT_EQ(f.output(), uuid(2) + "\n");
  }
  {
    Files f(testing::list(list));
    ASSERT_TRUE(chooseRoute(Context::background(), f.in, f.out, false, true, probe));
    EXPECT_EQ(f.output(), uuid(2) + "\n" + uuid(3) + "\n" + uuid(1) + "\n");
  }
}

TEST(SelectServer, NoAnswerIsAnError) {
  std::vector<bj::object> list{candidate(uuid(1)), candidate("not-a-uuid")};
  Files f(testing::list(list));
  auto start = std::chrono::steady_clock::now();
  Status s = chooseRoute(Context::background(), f.in, f.out, false, true, scripted({{uuid(1), 3000ms}}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), errs::noServer());
  EXPECT_EQ(s.error().text(), "no automatic server available");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(f.output(), "");

  Files empty("[]");
  EXPECT_FALSE(chooseRoute(Context::background(), empty.in, empty.out, false, false, scripted({})));
}

TEST(SelectServer, AWriteErrorEndsTheCommand) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  Files f(testing::list({candidate(uuid(1))}));
  Status s = chooseRoute(Context::background(), f.in, full, false, false, scripted({}));
  std::fclose(full);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error(), errs::noServer());
}

}  // namespace
}  // namespace marlevo::autoselect
