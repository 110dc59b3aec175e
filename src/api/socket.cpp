#include "api/socket.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/files.hpp"

namespace marlevo::api {

namespace errs {
MARLEVO_SENTINEL(socketDirectoryUnsafe, "issuer socket directory must be service-owned and not writable by other users")
MARLEVO_SENTINEL(socketPathOccupied, "issuer socket path is occupied")
MARLEVO_SENTINEL(socketActive, "issuer socket already active")
}  // namespace errs

namespace {

using LocalSocket = asio::local::stream_protocol;

// The listener handed out, sharing the socket's listener with the close
// function, which may outlive whoever serves it.
class sharedListener final : public http::Listener {
 public:
  explicit sharedListener(std::shared_ptr<http::UnixListener> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<http::Accepted>> accept(asio::any_io_executor executor) override {
    return inner_->accept(std::move(executor));
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<http::UnixListener> inner_;
};

bool fitsSocketAddress(const std::string& path) { return path.size() < sizeof(sockaddr_un{}.sun_path); }

Result<gid_t> lookupGroup(const std::string& name) {
  long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? std::size_t(hint) : 4096);
  for (;;) {
    struct group g {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::fromErrno(rc, "lookup group " + name));
    if (!found) return fail("group: unknown group " + name);
    return g.gr_gid;
  }
}

// Connects to an existing socket for at most kSocketProbeTimeout: success
// means a server answers on it, a refusal that it is stale.
Status probe(const std::string& path) {
  if (!fitsSocketAddress(path)) return fail(Error::fromErrno(ENAMETOOLONG, "dial unix " + path));
  UniqueFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::fromErrno(errno, "socket"));
  // A listener with a full backlog keeps a blocking connect waiting; the
  // send timeout bounds that wait.
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(kSocketProbeTimeout).count();
  timeval limit{time_t(usec / 1000000), suseconds_t(usec % 1000000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return fail(Error::fromErrno(errno, "setsockopt"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return fail(errs::socketActive());
  }
  if (errno == ECONNREFUSED) return {};
  return fail(Error::fromErrno(errno, "dial unix " + path));
}

// Whether the path may be taken: nothing there, or a stale socket of ours.
Status examine(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(Error::fromErrno(errno, "stat " + path));
  }
  if (!S_ISSOCK(st.st_mode) || !ownedByService(st)) return fail(errs::socketPathOccupied());
  return probe(path);
}

Status retryingChown(const std::string& path, gid_t group) {
  for (;;) {
    if (::chown(path.c_str(), uid_t(-1), group) == 0) return {};
    if (errno != EINTR) return fail(Error::fromErrno(errno, "chown " + path));
  }
}

// Removes the temporary directory and whatever socket is still in it.
struct TempDirectory {
  std::string dir;
  std::string socket;
  ~TempDirectory() {
    if (dir.empty()) return;
    ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
  }
};

}  // namespace

Result<IssuerListener> listenIssuer(asio::any_io_executor executor, const profile::IssuanceConfig& settings) {
  const std::string& path = settings.socket;
  const std::string dir = dirName(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByService(st) || (st.st_mode & 022) != 0) {
    return fail(errs::socketDirectoryUnsafe());
  }
  std::optional<gid_t> group;
  if (!settings.socketGroup.empty()) {
    auto g = lookupGroup(settings.socketGroup);
    if (!g) return fail(g.error());
    group = *g;
  }
  if (auto s = examine(path); !s) return fail(s.error());

  // Bound inside a directory only we can enter, the socket is out of reach
  // until its group and mode are set.
  std::string tmpl = joinPath(dir, ".s-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return fail(Error::fromErrno(errno, "mkdtemp " + dir));
  TempDirectory temp{tmpl, joinPath(tmpl, "s")};
  if (!fitsSocketAddress(temp.socket)) return fail(Error::fromErrno(ENAMETOOLONG, "listen unix " + temp.socket));
  LocalSocket::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(LocalSocket(), ec);
  if (!ec) acceptor.bind(LocalSocket::endpoint(temp.socket), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromSystem(ec, "listen unix " + temp.socket));
  // From here a failure closes the acceptor as it goes out of scope.
  if (group) {
    if (auto s = retryingChown(temp.socket, *group); !s) return fail(s.error());
  }
  if (::chmod(temp.socket.c_str(), group ? 0660 : 0600) != 0) {
    return fail(Error::fromErrno(errno, "chmod " + temp.socket));
  }
  struct stat bound {};
  if (::lstat(temp.socket.c_str(), &bound) != 0) return fail(Error::fromErrno(errno, "stat " + temp.socket));
  const FileID ours{bound.st_dev, bound.st_ino};
  if (::rename(temp.socket.c_str(), path.c_str()) != 0) {
    return fail(Error::fromErrno(errno, "rename " + temp.socket + " " + path));
  }

  auto listener = std::make_shared<http::UnixListener>(std::move(acceptor));
  IssuerListener out;
  out.listener = std::make_unique<sharedListener>(listener);
  out.close = [listener, path, ours] {
    listener->close();
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && FileID{now.st_dev, now.st_ino} == ours) {
      ::unlink(path.c_str());
    }
  };
  return out;
}

http::ServerOptions issuerServerOptions() {
  http::ServerOptions o;
  o.readTimeout = std::chrono::seconds(10);
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.writeTimeout = std::chrono::seconds(15);
  o.idleTimeout = std::chrono::seconds(15);
  o.maxHeaderBytes = 4096;
  o.errorLog = nullptr;
  return o;
}

asio::awaitable<Status> serveIssuer(Context ctx, http::Listener& listener, http::HandlerPtr handler) {
  auto server = http::Server::make(std::move(handler), std::nullopt, issuerServerOptions());
  Status served = co_await server->serve(std::move(ctx), listener);
  co_return served;
}

}  // namespace marlevo::api
