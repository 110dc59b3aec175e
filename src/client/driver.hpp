// `marlevo client` once its flags are checked: load the profile, open or
// adopt the TUN device, then bridge one session (-once) or hand everything
// to the recovery supervisor until the run ends; with -status, print the
// machine-readable status lines.
#pragma once

#include <cstdio>
#include <string>

#include "client/maintain.hpp"
#include "profile/profile.hpp"

namespace marlevo::client {

struct LoadedClient {
  profile::Client profile;
  Options options;
};

// Reads and checks the client profile at `path` and builds the options;
// `via`, when given, replaces the dial address (TLS still authenticates the
// configured origin with the configured trust).
Result<LoadedClient> loadClient(const std::string& path, const std::string& via);

struct ClientFlags {
  std::string config = {};
  std::string via = {};
  bool status = false;
  bool once = false;
  int tunFD = -1;  // an inherited descriptor, or -1
  bool splitRU = false;
  std::string autoServer = {};
  Duration autoBudget{0};
};

// The rule of server selection for a pre-selected route, which lives above
// the client.
using AllowedFunc = std::function<bool(std::string_view candidate, const Options& options)>;

// What the driver uses from outside; tests replace parts of it.
struct ClientEnv {
  // Status lines go here, one write per line.
  std::FILE* status = stderr;
  const Carriers* carriers = nullptr;  // defaultCarriers() when null
  // Opens the device instead of OpenTUN/AdoptTUN.
  std::function<Result<carrier::EndpointPtr>(asio::any_io_executor)> openDevice;
  // Whether the automatic route may use the candidate (`-auto-server`);
  // without it every automatic route is refused.
  AllowedFunc allowed;
  // Receives the hang-up signal instead of SIGHUP.
  SignalQueuePtr hangup;
  // Loops of their own for a supervised run's device reader (the device is
  // opened there) and device writer; RunClient gives both. The run's loop
  // when empty.
  std::optional<asio::any_io_executor> deviceReaderLoop;
  std::optional<asio::any_io_executor> deviceWriterLoop;
};

// Runs the client until the session ends (-once), the context is cancelled,
// the device fails, or an automatic start is refused; returns why.
asio::awaitable<Status> drive(Context ctx, ClientFlags flags, ClientEnv env = {});

// drive() on an event loop of its own, for the command frame.
Status RunClient(const Context& ctx, const ClientFlags& flags, std::FILE* status = stderr, AllowedFunc allowed = {});

// The status lines of -status.
class StatusPrinter {
 public:
  explicit StatusPrinter(std::FILE* out) : out_(out) {}
  // "transport=%s setup_ms=%d"
  void transport(std::string_view carrier, Duration setup) const;
  // "profile_rejected=true" for an admission refusal, "state=%s", and
  // "failure=%s" with the failure class when there is an error.
  void state(RecoveryState state, const Error& err) const;
  // "ping_ms=%d" or "ping_ms=unavailable"
  void ping(Duration elapsed, bool ok) const;
  // "auto_start=limit" or "auto_start=retryable"
  void autoStart(std::string_view outcome) const;

 private:
  void line(std::string text) const;
  std::FILE* out_;
};

}  // namespace marlevo::client
