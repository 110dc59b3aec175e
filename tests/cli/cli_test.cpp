// The command frame as an operator meets it: the built binary, its output
// streams and its exit status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/flags.hpp"
#include "cli/frame.hpp"
#include "core/outcome.hpp"

namespace marlevo::cli {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
  ::close(fd);
  return s;
}

// Standard input is /dev/null, or `input` when given.
Outcome runBinary(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::FILE* in = std::tmpfile();
  if (input) std::fwrite(input->data(), 1, input->size(), in);
  std::fflush(in);
  std::rewind(in);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(input ? ::fileno(in) : devnull, 0);
    std::vector<char*> argv{const_cast<char*>(MARLEVO_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(MARLEVO_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.err = drain(err[0]);
  o.out = drain(out[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::fclose(in);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

const std::string kUsage = usageText() + "\n";

TEST(CommandLine, UsageAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 1, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-help"}, 1, "", kUsage},
      {{"frobnicate"}, 1, "", kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    Outcome o = runBinary(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(CommandLine, UsageTextShape) {
  const std::string& u = usageText();
  EXPECT_NE(u.back(), '\n');
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 11);
  EXPECT_EQ(u.rfind("marlevo init   -dir NEW_DIRECTORY [-host ", 0), 0u);
  EXPECT_NE(u.find("\nmarlevo entry  -listen :8443 -upstream EXIT_IP:PORT [-udp]"), std::string::npos);
  std::regex line1(R"(marlevo init   -dir NEW_DIRECTORY \[-host [a-z.]+\.example\.(com|net|org)\] \[-port 8443\] )"
                   R"(\[-public-name [a-z.]+\.example\.(com|net|org)\] \[-dial-address IP:PORT\] \[-transport h2\|h3\|h3-h2\])");
  EXPECT_TRUE(std::regex_match(u.substr(0, u.find('\n')), line1));
}

TEST(CommandLine, Token) {
  Outcome o = runBinary({"token"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(std::regex_match(o.out, std::regex("[A-Za-z0-9_-]{43}\n"))) << o.out;
  EXPECT_NE(runBinary({"token"}).out, o.out);
  Outcome extra = runBinary({"token", "again"});
  EXPECT_EQ(extra.status, 1);
  EXPECT_EQ(extra.err, "unexpected positional argument\n");
}

// Every check before hand-over, in its order, with its exact message. The
// sub-commands whose work has not landed report that, and the others the
// first error of their work, which proves the check passed.
TEST(CommandLine, ChecksBeforeHandOver) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"client"}, "provide -config"},
      {{"client", "-config", "c.json", "-tun-fd", "2"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "0"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "-2"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      // Beyond what a descriptor can hold: no truncation to 0, 1 or -1.
      {{"client", "-config", "c.json", "-tun-fd", "4294967296"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "4294967297"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "4294967295"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "2147483648"}, "-tun-fd must be an inherited descriptor 3 or higher"},
      {{"client", "-config", "c.json", "-tun-fd", "3"}, "open c.json: No such file or directory"},
      {{"client", "-config", "c.json", "-split-ru"}, "-split-ru requires -tun-fd from a separate network namespace"},
      {{"client", "-config", "c.json", "-tun-fd=3", "-split-ru"}, "open c.json: No such file or directory"},
      {{"client", "-config", "c.json", "-auto-server", "r1", "-auto-budget", "30s"}, "open c.json: No such file or directory"},
      {{"client", "-config", "c.json", "-auto-server", "r1", "-auto-budget", "30.000000001s"},
       "invalid automatic route options"},
      {{"client", "-config", "c.json", "-auto-server", "r1", "-auto-budget", "-1s"}, "invalid automatic route options"},
      {{"client", "-config", "c.json", "-auto-budget", "1s"}, "invalid automatic route options"},
      {{"client", "-config", "c.json", "-auto-server", "r1", "-once"}, "invalid automatic route options"},
      {{"client", "-config", "c.json", "-auto-server", "r1", "-via", "192.0.2.1:443"}, "invalid automatic route options"},
      {{"client", "--config", "c.json", "-status", "-once"}, "open c.json: No such file or directory"},
      {{"server"}, "provide -config"},
      {{"server", "-config", "s.json"}, "open s.json: No such file or directory"},
      {{"entry"}, "provide -upstream as exit IP:port"},
      {{"entry", "-upstream", "exit.example.com:443"}, "provide -upstream as exit IP:port"},
      {{"entry", "-upstream", "192.0.2.1"}, "provide -upstream as exit IP:port"},
      {{"entry", "-upstream", "0.0.0.0:443", "-listen", "127.0.0.1:0"},
       "entry requires a unicast exit IP:port and positive connection limit"},
      {{"entry", "-upstream", "[ff02::1]:443", "-udp", "-listen", "127.0.0.1:0"},
       "entry requires a unicast exit IP:port and positive connection limit"},
      {{"entry", "-upstream", "192.0.2.1:443", "-listen", "localhost:9443"},
       "listen localhost:9443: the host must be an IP address"},
      {{"rotate-token", "-config", "s.json"}, "provide -config and -dir"},
      {{"rotate-token", "-config", "s.json", "-dir", "d"}, "provide -peer"},
      {{"rotate-token", "-config", "s.json", "-dir", "d", "-peer", "p", "-grace", "2h"}, "open s.json: No such file or directory"},
      {{"revoke", "-dir", "d", "-peer", "p"}, "provide -config and -dir"},
      {{"revoke", "-config", "s.json", "-dir", "d"}, "provide -peer"},
      {{"rotate-tls", "-config", "s.json", "-dir", "d"}, "open s.json: No such file or directory"},
      {{"revoke", "-config", "s.json", "-dir", "d", "-peer", "p"}, "open s.json: No such file or directory"},
      {{"init", "-transport", "h3"}, "HTTP/3 requires -dial-address IP:port"},
      {{"init"}, "expected a new directory, a DNS name or IP, and a valid port"},
      {{"provision", "-dir", "d", "-ip", "2001:db8::1"}, "-ip must be a literal unicast IPv4 address"},
      {{"check-bundle"}, "profile"},
      {{"check-bundle", "x"}, "unexpected positional argument"},
      {{"eligible-servers"}, "invalid candidate list"},
      {{"select-server", "-stream"}, "invalid candidate list"},
      {{"eligible-servers", "x"}, "unexpected positional argument"},
      {{"server", "-config", "s.json", "extra"}, "unexpected positional argument"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    Outcome o = runBinary(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, c.err + "\n");
    EXPECT_EQ(o.out, "");
  }
}

// With -diagnostics even a failure to start is records alone: the frame
// prints no error text of its own.
TEST(CommandLine, ServerDiagnosticsReportAFailedStartAsRecords) {
  Outcome o = runBinary({"server", "-diagnostics"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::vector<std::string> events;
  std::istringstream lines(o.err);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with(R"({"v":1,"component":"server","time":")")) << line;
    auto at = line.find(R"("event":")");
    ASSERT_NE(at, std::string::npos) << line;
    events.push_back(std::regex_replace(line.substr(at), std::regex(R"("duration_ms":[0-9]+)"), R"("duration_ms":N)"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"("event":"server_start"})",
                        R"("event":"server_error","stage":"config_read","reason":"missing_file_or_device"})",
                        R"("event":"server_stop","reason":"error","duration_ms":N})",
                    }));
}

TEST(CommandLine, FlagErrorsPrintTwiceAndHelpExitsZero) {
  Outcome bad = runBinary({"init", "-bogus"});
  EXPECT_EQ(bad.status, 1);
  const std::string msg = "flag provided but not defined: -bogus\n";
  EXPECT_EQ(bad.err.rfind(msg + "Usage of init:\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -dir string\n    \tnew private output directory\n"), std::string::npos);
  EXPECT_NE(bad.err.find("  -port int\n    \texit HTTPS port (default 8443)\n"), std::string::npos);
  EXPECT_NE(bad.err.find("(default \"localhost\")"), std::string::npos);
  EXPECT_EQ(bad.err.substr(bad.err.size() - msg.size()), msg);

  Outcome value = runBinary({"init", "-port", "eighty"});
  EXPECT_EQ(value.status, 1);
  EXPECT_NE(value.err.find("invalid value \"eighty\" for flag -port"), std::string::npos);

  Outcome missing = runBinary({"server", "-config"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("flag needs an argument: -config"), std::string::npos);

  Outcome help = runBinary({"rotate-token", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("  -lifetime duration\n    \tlifetime of new token (default 720h0m0s)\n"), std::string::npos);
}

// init and provision write real deployments that the other roles read.
TEST(CommandLine, InitAndProvisionWriteDeployments) {
  char tmpl[] = "/tmp/marlevo-cli-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  Outcome init = runBinary({"init", "-dir", dir + "/init", "-host", "vpn.example.com", "-port", "9443"});
  EXPECT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out + init.err, "");
  Outcome again = runBinary({"init", "-dir", dir + "/init"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "mkdir " + dir + "/init: File exists\n");
  Outcome prov = runBinary({"provision", "-dir", dir + "/fleet", "-ip", "127.0.0.1"});
  EXPECT_EQ(prov.status, 0) << prov.err;
  EXPECT_EQ(::access((dir + "/fleet/clients/linux/client.marlevo.json").c_str(), R_OK), 0);
  std::string cleanup = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cleanup.c_str()), 0);
}

// The bundle and selection commands read standard input.
TEST(CommandLine, BundleAndSelectionCommandsReadStandardInput) {
  char tmpl[] = "/tmp/marlevo-cli-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ASSERT_EQ(runBinary({"provision", "-dir", dir + "/fleet", "-ip", "198.51.100.7"}).status, 0);
  std::string bundle;
  {
    std::FILE* f = std::fopen((dir + "/fleet/clients/android/client.marlevo.json").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bundle.append(buf, n);
    std::fclose(f);
  }
  Outcome ok = runBinary({"check-bundle"}, bundle);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out + ok.err, "");
  Outcome junk = runBinary({"check-bundle"}, bundle + "x");
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err, "profile\n");
  Outcome huge = runBinary({"check-bundle"}, bundle + std::string((1 << 20) + 1 - bundle.size(), ' '));
  EXPECT_EQ(huge.status, 1);
  EXPECT_EQ(huge.err, "profile\n");

  const std::string id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  std::string list = "[{\"id\":\"" + id + "\",\"name\":\"Riga\",\"bundle\":" + bundle + "}," +
                     "{\"id\":\"" + id + "X\",\"name\":\"Riga\"}]";
  Outcome eligible = runBinary({"eligible-servers"}, list);
  EXPECT_EQ(eligible.status, 0) << eligible.err;
  EXPECT_EQ(eligible.out, id + "\n");
  // Nothing answers there within the second.
  Outcome none = runBinary({"select-server"}, list);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "no automatic server available\n");
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(ExitStatus, Outcomes) {
  IO io;
  io.err = std::fopen("/dev/null", "w");
  Context live = Context::background().child();
  Context cancelled = Context::background().child();
  cancelled.cancel();
  struct Case {
    std::string name;
    const Context* ctx;
    Status result;
    int status;
  };
  const std::vector<Case> cases = {
      {"success", &live, Status{}, 0},
      {"help", &live, fail(cli::errs::helpRequested()), 0},
      {"interrupted", &cancelled, fail(wrap(marlevo::errs::canceled(), "serve")), 0},
      {"cancellation without a signal", &live, fail(marlevo::errs::canceled()), 1},
      {"other error after a signal", &cancelled, fail("boom"), 1},
      {"diagnostic reported", &live, fail(marlevo::errs::diagnosticReported()), 1},
      {"route unavailable", &live, fail(wrap(marlevo::errs::autoRouteUnavailable(), "x")), 88},
      {"route blocked", &live, fail(marlevo::errs::autoRouteBlocked()), 89},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exitStatus(*c.ctx, c.result, io), c.status);
  }
  std::fclose(io.err);
}

}  // namespace
}  // namespace marlevo::cli
