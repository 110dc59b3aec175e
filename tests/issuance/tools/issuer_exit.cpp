// The exit, with a command line on standard input that issues and revokes
// through its live state: the end-to-end tests drive issuance and mirroring
// through it until the issuance API serves the same calls.
//
//   issuer_exit PROFILE
//
// Prints "ready" once the live state is built (the issuer holds its lock),
// then answers one line per command:
//   uuid TOKEN   ->  issued ID CREATED NANOS BUNDLE
//   revoke ID    ->  revoked ID NANOS
//   on failure   ->  error TEXT
// NANOS is the wall-clock time of the answer in nanoseconds since the epoch.
// The end of standard input stops the exit.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "config/live.hpp"
#include "server/serve.hpp"

namespace {

using namespace marlevo;

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: issuer_exit PROFILE\n", stderr);
    return 2;
  }
  const Context root = Context::background().child();
  std::mutex mu;
  std::condition_variable changed;
  std::shared_ptr<config::LiveServer> live;
  bool ended = false;
  Status result;
  std::thread exit([&] {
    Status s = server::serve(root, argv[1], nullptr, [&](const std::shared_ptr<config::LiveServer>& l) {
      std::lock_guard lock(mu);
      live = l;
      changed.notify_all();
    });
    std::lock_guard lock(mu);
    ended = true;
    result = s;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return live || ended; });
    if (!live) {
      lock.unlock();
      exit.join();
      answer("error " + (result ? std::string("exit ended") : result.error().text()));
      return 1;
    }
  }
  answer("ready");

  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "uuid") {
      auto issued = live->IssueUUID(argument);
      if (!issued) {
        answer("error " + issued.error().text());
        continue;
      }
      answer("issued " + issued->id + " " + (issued->created ? "true" : "false") + " " +
             std::to_string(nowNanos()) + " " + issued->bundle);
    } else if (command == "revoke") {
      Status s = live->RevokeIssued(argument);
      answer(s ? "revoked " + argument + " " + std::to_string(nowNanos()) : "error " + s.error().text());
    } else {
      answer("error unknown command");
    }
  }
  root.cancel();
  exit.join();
  live.reset();
  if (!result && !is(result.error(), errs::canceled())) {
    std::fprintf(stderr, "%s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
