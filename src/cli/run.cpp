// Dispatch: each sub-command defines its flags, parses them, refuses
// positional arguments, runs its checks in order and hands over.
#include <chrono>
#include <functional>
#include <limits>
#include <map>

#include "autoselect/choose.hpp"
#include "autoselect/eligible.hpp"
#include "bundle/prepare.hpp"
#include "carrier/token.hpp"
#include "cli/flags.hpp"
#include "cli/frame.hpp"
#include "client/driver.hpp"
#include "config/provision.hpp"
#include "config/rotate.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "diag/collector.hpp"
#include "entry/entry.hpp"
#include "server/serve.hpp"

namespace marlevo::cli {

namespace {

using namespace std::chrono_literals;

// Names under the reserved example domain for the init line.
constexpr std::string_view kExampleHost = "vpn.example.com";
constexpr std::string_view kExamplePublicName = "front.example.com";

constexpr std::size_t kMaxBundleInput = (1 << 20) + 1;
constexpr Duration kMaxAutoBudget = 30s;

struct Command {
  const std::vector<std::string>& args;
  const Context& ctx;
  const IO& io;
};

// Parses, then refuses anything left over.
Status parse(FlagSet& fs, const std::vector<std::string>& args) {
  if (auto s = fs.parse(args); !s) return s;
  if (!fs.args().empty()) return fail("unexpected positional argument");
  return {};
}

Status cmdInit(const Command& c) {
  FlagSet fs("init", c.io.err);
  auto& dir = fs.stringFlag("dir", "", "new private output directory");
  auto& host = fs.stringFlag("host", "localhost", "authenticated exit DNS name or IP");
  auto& transport = fs.stringFlag("transport", "h2", "h2, h3 or h3-h2");
  auto& port = fs.intFlag("port", 8443, "exit HTTPS port");
  auto& publicName = fs.stringFlag("public-name", "", "enable ECH using this public DNS name");
  auto& dialAddress = fs.stringFlag("dial-address", "", "outer IP:port, required for ECH");
  if (auto s = parse(fs, c.args); !s) return s;
  return config::InitTransport(dir, host, port, publicName, dialAddress, transport);
}

Status cmdProvision(const Command& c) {
  FlagSet fs("provision", c.io.err);
  auto& dir = fs.stringFlag("dir", "", "new private directory for server and client profiles");
  auto& ip = fs.stringFlag("ip", "", "literal IPv4 address reached by both clients");
  auto& host = fs.stringFlag("host", "", "TLS certificate name (defaults to -ip)");
  auto& port = fs.intFlag("port", 8443, "exit TCP and UDP port");
  auto& subnet = fs.stringFlag("subnet", "10.77.0.0/24", "unused private IPv4 /23 or /24 for tunnel addresses");
  if (auto s = parse(fs, c.args); !s) return s;
  return config::Provision(dir, ip, host, port, subnet);
}

Status cmdToken(const Command& c) {
  FlagSet fs("token", c.io.err);
  if (auto s = parse(fs, c.args); !s) return s;
  auto token = carrier::NewToken();
  if (!token) return fail(token.error());
  std::string line = *token + "\n";
  std::fwrite(line.data(), 1, line.size(), c.io.out);
  std::fflush(c.io.out);
  return {};
}

Status cmdCheckBundle(const Command& c) {
  FlagSet fs("check-bundle", c.io.err);
  if (auto s = parse(fs, c.args); !s) return s;
  auto input = readAtMost(::fileno(c.io.in), kMaxBundleInput);
  if (!input) return fail(input.error());
  auto request = bundle::Prepare(*input, "", "", "");
  if (!request) return fail(request.error());
  return {};
}

Status cmdEligibleServers(const Command& c) {
  FlagSet fs("eligible-servers", c.io.err);
  if (auto s = parse(fs, c.args); !s) return s;
  return autoselect::chooseRoute(c.ctx, c.io.in, c.io.out, true, false);
}

Status cmdSelectServer(const Command& c) {
  FlagSet fs("select-server", c.io.err);
  auto& stream = fs.boolFlag("stream", false, "report all successful routes in completion order");
  if (auto s = parse(fs, c.args); !s) return s;
  return autoselect::chooseRoute(c.ctx, c.io.in, c.io.out, false, stream);
}

// rotate-token, revoke and rotate-tls share their profile and staging flags.
struct StagingFlags {
  std::string& config;
  std::string& dir;
};
StagingFlags stagingFlags(FlagSet& fs) {
  return {fs.stringFlag("config", "", "existing private server profile"), fs.stringFlag("dir", "", "new private staging directory")};
}

Status cmdRotateToken(const Command& c) {
  FlagSet fs("rotate-token", c.io.err);
  auto staging = stagingFlags(fs);
  auto& peer = fs.stringFlag("peer", "", "peer ID");
  auto& grace = fs.durationFlag("grace", 1h, "maximum overlap for previous tokens");
  auto& lifetime = fs.durationFlag("lifetime", 720h, "lifetime of new token");
  if (auto s = parse(fs, c.args); !s) return s;
  if (staging.config.empty() || staging.dir.empty()) return fail("provide -config and -dir");
  if (peer.empty()) return fail("provide -peer");
  return config::StageTokenRotation(staging.config, staging.dir, peer, grace, lifetime);
}

Status cmdRevoke(const Command& c) {
  FlagSet fs("revoke", c.io.err);
  auto staging = stagingFlags(fs);
  auto& peer = fs.stringFlag("peer", "", "peer ID");
  if (auto s = parse(fs, c.args); !s) return s;
  if (staging.config.empty() || staging.dir.empty()) return fail("provide -config and -dir");
  if (peer.empty()) return fail("provide -peer");
  return config::StageRevoke(staging.config, staging.dir, peer);
}

Status cmdRotateTLS(const Command& c) {
  FlagSet fs("rotate-tls", c.io.err);
  auto staging = stagingFlags(fs);
  auto& echGrace = fs.durationFlag("ech-grace", 168h, "maximum overlap for previous ECH keys");
  if (auto s = parse(fs, c.args); !s) return s;
  if (staging.config.empty() || staging.dir.empty()) return fail("provide -config and -dir");
  return config::StageTLSRotationWithGrace(staging.config, staging.dir, echGrace);
}

// While the server writes diagnostics, plain log lines would break the JSON
// stream on standard error: silence them for the command and restore after.
class LogSilence {
 public:
  LogSilence() : previous_(log::setOutput(nullptr)) {}
  ~LogSilence() { log::setOutput(previous_); }

 private:
  log::Sink previous_;
};

Status cmdServer(const Command& c) {
  FlagSet fs("server", c.io.err);
  auto& config = fs.stringFlag("config", "", "private JSON configuration");
  auto& diagnostics = fs.boolFlag("diagnostics", false, "emit privacy-filtered operational JSON lines on stderr");
  auto& loops = fs.intFlag("loops", 0, "event loops that serve sessions, each with its own device queue (0: one per core)");
  if (auto s = parse(fs, c.args); !s) return s;
  if (config.empty() && !diagnostics) return fail("provide -config");
  if (loops < 0 || loops > 1024) return fail("-loops must be between 0 and 1024");
  if (!diagnostics) return server::serve(c.ctx, config, nullptr, unsigned(loops));
  auto collector = diag::Collector::make(c.io.err);
  if (!collector) return fail(collector.error());
  LogSilence silence;
  return server::serve(c.ctx, config, collector->get(), unsigned(loops));
}

Status cmdClient(const Command& c) {
  FlagSet fs("client", c.io.err);
  auto& config = fs.stringFlag("config", "", "private JSON configuration");
  auto& autoServer = fs.stringFlag("auto-server", "", "verify a selected subscription route");
  auto& autoBudget = fs.durationFlag("auto-budget", Duration(0), "remaining startup time for automatic selection");
  auto& tunFD = fs.intFlag("tun-fd", -1, "inherit an already-open Linux TUN descriptor (3 or higher)");
  auto& splitRU = fs.boolFlag("split-ru", false,
                          "route Russian services directly using the host network and a TUN in a separate network namespace");
  auto& status = fs.boolFlag("status", false, "emit state and transport timing without endpoint identifiers");
  auto& once = fs.boolFlag("once", false, "open one session and exit when it ends");
  auto& via = fs.stringFlag("via", "", "dial this entry IP:port and verify the configured exit");
  if (auto s = parse(fs, c.args); !s) return s;
  if (config.empty()) return fail("provide -config");
  // Also beyond what an int holds, which would otherwise truncate to 0, 1 or -1.
  if (tunFD != -1 && (tunFD < 3 || tunFD > std::numeric_limits<int>::max())) {
    return fail("-tun-fd must be an inherited descriptor 3 or higher");
  }
  if (splitRU && tunFD == -1) return fail("-split-ru requires -tun-fd from a separate network namespace");
  bool autoOK = autoServer.empty() ? autoBudget == Duration(0) : !once && via.empty();
  if (!autoOK || autoBudget < Duration(0) || autoBudget > kMaxAutoBudget) return fail("invalid automatic route options");
  client::ClientFlags flags{config, via, status, once, int(tunFD), splitRU, autoServer, autoBudget};
  // The driver asks about its automatic route with no name: only the
  // identifier and the route itself count.
  auto allowed = [](std::string_view candidate, const client::Options& options) {
    return autoselect::Allowed(candidate, "", options);
  };
  return client::RunClient(c.ctx, flags, c.io.err, allowed);
}

Status cmdEntry(const Command& c) {
  FlagSet fs("entry", c.io.err);
  auto& udp = fs.boolFlag("udp", false, "also forward QUIC to the fixed exit");
  auto& listen = fs.stringFlag("listen", ":8443", "entry TCP listen address");
  auto& upstream = fs.stringFlag("upstream", "", "only allowed upstream, literal exit IP:port");
  if (auto s = parse(fs, c.args); !s) return s;
  auto target = AddrPort::parse(upstream);
  if (!target) return fail("provide -upstream as exit IP:port");
  return entry::runEntry(c.ctx, listen, *target, udp);
}

const std::map<std::string, std::function<Status(const Command&)>, std::less<>>& commands() {
  static const std::map<std::string, std::function<Status(const Command&)>, std::less<>> table{
      {"init", cmdInit},
      {"provision", cmdProvision},
      {"token", cmdToken},
      {"check-bundle", cmdCheckBundle},
      {"eligible-servers", cmdEligibleServers},
      {"select-server", cmdSelectServer},
      {"rotate-token", cmdRotateToken},
      {"revoke", cmdRevoke},
      {"rotate-tls", cmdRotateTLS},
      {"server", cmdServer},
      {"client", cmdClient},
      {"entry", cmdEntry},
  };
  return table;
}

}  // namespace

const std::string& usageText() {
  static const std::string text =
      "marlevo init   -dir NEW_DIRECTORY [-host " + std::string(kExampleHost) + "] [-port 8443] [-public-name " +
      std::string(kExamplePublicName) +
      "] [-dial-address IP:PORT] [-transport h2|h3|h3-h2]\n"
      "marlevo provision -dir NEW_DIRECTORY -ip EXIT_IPV4 [-host TLS_NAME] [-port 8443] [-subnet 10.77.0.0/24]\n"
      "marlevo token\n"
      "marlevo check-bundle < client.marlevo.json\n"
      "marlevo eligible-servers < candidates.json\n"
      "marlevo select-server [-stream] < candidates.json\n"
      "marlevo rotate-token -config server.json -dir NEW_DIRECTORY -peer ID [-grace 1h] [-lifetime 720h]\n"
      "marlevo revoke -config server.json -dir NEW_DIRECTORY -peer ID\n"
      "marlevo rotate-tls -config server.json -dir NEW_DIRECTORY [-ech-grace 168h]\n"
      "marlevo server -config server.json [-diagnostics] [-loops N]\n"
      "marlevo client -config client.json [-via ENTRY_IP:PORT] [-status] [-once] [-tun-fd FD [-split-ru]]\n"
      "marlevo entry  -listen :8443 -upstream EXIT_IP:PORT [-udp]";
  return text;
}

Status run(const Context& ctx, const std::vector<std::string>& args, const IO& io) {
  if (args.empty()) return fail(usageText());
  const std::string& first = args.front();
  if (first == "-h" || first == "help" || first == "--help") {
    std::string text = usageText() + "\n";
    std::fwrite(text.data(), 1, text.size(), io.out);
    std::fflush(io.out);
    return {};
  }
  auto it = commands().find(first);
  if (it == commands().end()) return fail(usageText());
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return it->second(Command{rest, ctx, io});
}

}  // namespace marlevo::cli
