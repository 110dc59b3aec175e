// A leasing exit that admits another exit's credentials: it reads the issuer's
// profile and issued-state file (never locking them; the file is replaced by
// rename, so it is always seen whole) and takes their static and active
// issued peers as its own. A refresh reloads when either file changed, so a
// new or revoked credential is in force here within the monitor's second.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "profile/profile.hpp"

namespace marlevo::config {

namespace errs {
// "credential source requires an absolute issuer profile path and a lease pool without a local issuer or peers"
const Error& mirrorSetup();
const Error& notIssuerProfile();       // "credential source must be an issuer profile"
const Error& reservedPeerIdentity();   // "reserved peer identity"
const Error& invalidMirroredRecord();  // "invalid mirrored issuer record"
}  // namespace errs

// How often the monitor looks at the mirrored files.
inline constexpr std::chrono::seconds kMirrorInterval{1};

// The peers a mirroring profile stands for: the issuer's static peers, then
// one peer "issued/<record ID>" per issued record active at the clock's
// time, with the record's token and expiry (and its address when the issuer
// does not lease).
Result<std::vector<profile::Peer>> mirroredPeers(const profile::Server& server, const Clock& clock = systemClock());

class CredentialMirror {
 public:
  CredentialMirror(std::string source, std::string config);

  // Under the mirror's lock: when the source profile or its issued-state
  // file changed since the last successful reload (another file, size, mode
  // or modification time), runs `reload` on this exit's own profile and, if
  // it succeeds, remembers both. A failed look-up or reload is returned and
  // retried next time.
  Status refresh(const std::function<Status(const std::string& configPath)>& reload);

  // Ends the monitor; once only, however often called.
  void stop() { done_.cancel(); }
  const Context& done() const { return done_; }

 private:
  struct FileInfo {
    FileID id;
    off_t size = 0;
    mode_t mode = 0;
    timespec modified{};
    bool operator==(const FileInfo& o) const {
      return id == o.id && size == o.size && mode == o.mode && modified.tv_sec == o.modified.tv_sec &&
             modified.tv_nsec == o.modified.tv_nsec;
    }
  };
  static Result<FileInfo> look(const std::string& path);

  const std::string source_;
  const std::string config_;
  const Context done_ = Context::background().child();
  std::mutex mu_;
  std::optional<std::pair<FileInfo, FileInfo>> previous_;
};

}  // namespace marlevo::config
