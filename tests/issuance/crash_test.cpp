// The state file under SIGKILL: a child issues and revokes in a loop and
// reports each operation on a pipe only after the issuer acknowledged it; the
// parent kills it at a random moment, 200 times over, and after every kill
// opens the state again. Every open must succeed, and every acknowledged
// issuance and revocation must be there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "access/policy.hpp"
#include "carrier/token.hpp"
#include "fixture.hpp"
#include "issuance/issuer.hpp"

namespace marlevo::issuance::testing {
namespace {

constexpr int kRounds = 200;
// Long enough for a few operations; each one flushes a file and a directory.
constexpr int kMaxLifeMicros = 20'000;

profile::IssuanceConfig settings() {
  profile::IssuanceConfig c;
  c.subnet = *Prefix::parse("10.77.0.0/24");
  return c;
}

Result<std::unique_ptr<PeerIssuer>> openIn(const TempDir& dir) {
  OwnerTable owners;
  // Native v2: credentials own no address, so the loop never runs out.
  return PeerIssuer::open(settings(), dir.sub("server.json"), owners, access::Policy(), true, [](const auto&) {},
                          systemClock());
}

void say(int fd, const std::string& line) {
  std::string text = line + "\n";
  // One short line per write(2): the pipe delivers it whole or not at all.
  if (::write(fd, text.data(), text.size()) != ssize_t(text.size())) ::_exit(3);
}

// The child: never returns; the parent kills it.
[[noreturn]] void churn(const TempDir& dir, int out, unsigned round, unsigned seed) {
  auto issuer = openIn(dir);
  if (!issuer) {
    say(out, "E " + issuer.error().text());
    ::_exit(2);
  }
  if (!(*issuer)->policyForStatic(access::Policy(), {})) ::_exit(2);
  say(out, "ready");
  std::mt19937 rng(seed);
  for (unsigned i = 0;; ++i) {
    const Records& records = (*issuer)->records();
    if (rng() % 3 == 0 && !records.empty()) {
      auto it = records.begin();
      std::advance(it, rng() % records.size());
      std::string id = it->first;
      if (!(*issuer)->RevokeIssued(id)) ::_exit(4);
      say(out, "R " + id);
    } else if (rng() % 2 == 0) {
      auto issued = (*issuer)->IssueUUID(uuid(round * 100'000 + i));
      if (!issued) ::_exit(5);
      say(out, "I " + issued->id + " " + issued->record.token);
    } else {
      auto request = carrier::NewToken();
      auto issued = (*issuer)->Issue(false, *request, IPAddr(), std::nullopt);
      if (!issued) ::_exit(6);
      say(out, "I " + issued->id + " " + issued->record.token);
    }
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

TEST(CrashSafety, KilledIssuerLosesNothingAcknowledged) {
  TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::map<std::string, std::string> issued;  // acknowledged: ID -> token
  std::set<std::string> revoked;              // acknowledged revocations
  std::set<std::string> known, knownRevoked;  // as found on disk so far
  int tornWrites = 0, unacknowledgedOnDisk = 0;
  std::size_t operations = 0;
  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      churn(dir, fds[1], unsigned(round), rng());
    }
    ::close(fds[1]);
    // Wait for the child's open, then let it run for a random while.
    std::string seen;
    char c;
    while (seen.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) seen.push_back(c);
    ASSERT_EQ(seen, "ready\n") << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % kMaxLifeMicros));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
    std::istringstream lines(readAll(fds[0]));
    ::close(fds[0]);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string op, id, token;
      words >> op >> id >> token;
      if (op == "I") issued[id] = token;
      else if (op == "R") revoked.insert(id);
      else FAIL() << "round " << round << ": " << line;
      ++operations;
    }

    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().starts_with(kTemporaryPrefix)) {
        ++tornWrites;
        break;
      }
    }
    auto issuer = openIn(dir);
    ASSERT_TRUE(issuer) << "round " << round << ": " << issuer.error().text();
    const Records& records = (*issuer)->records();
    for (const auto& [id, token] : issued) {
      auto it = records.find(id);
      ASSERT_NE(it, records.end()) << "round " << round << ": acknowledged " << id << " lost";
      if (revoked.contains(id)) {
        EXPECT_TRUE(it->second.revoked) << "round " << round << ": revocation of " << id << " lost";
      } else if (!it->second.revoked) {
        EXPECT_EQ(it->second.token, token) << "round " << round;
      }
    }
    // An operation the kill interrupted after its rename: on disk, never
    // acknowledged. Allowed; counted once.
    bool ahead = false;
    for (const auto& [id, r] : records) {
      if (known.insert(id).second && !issued.contains(id)) ahead = true;
      if (r.revoked && knownRevoked.insert(id).second && !revoked.contains(id)) ahead = true;
    }
    unacknowledgedOnDisk += ahead;
    if (::testing::Test::HasFailure()) return;
  }
  // The figures of the run, for the record.
  std::printf("crash safety: %d kills, %zu acknowledged operations (%zu issuances, %zu revocations), all present; "
              "%d kills left a temporary file, %d states held an operation not yet acknowledged\n",
              kRounds, operations, issued.size(), revoked.size(), tornWrites, unacknowledgedOnDisk);
}

}  // namespace
}  // namespace marlevo::issuance::testing
