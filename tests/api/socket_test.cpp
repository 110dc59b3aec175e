// The local socket: where it may be created, what it replaces and what it
// never touches, its mode, and plain HTTP/1.1 served on it.
#include "api/socket.hpp"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "api/issuance.hpp"
#include "core/files.hpp"
#include "fixture.hpp"

namespace marlevo::api::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A socket file left at `path` by a process that is gone: bound, closed,
// never unlinked.
void staleSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

FileID identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino};
}

// Entries of the directory other than `keep`: the temporary directories
// must all be gone.
std::vector<std::string> leftovers(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename());
  }
  return out;
}

// A private directory for the socket.
struct Place {
  Place() { ::chmod(dir.path().c_str(), 0700); }
  profile::IssuanceConfig settings(std::string group = "") const {
    profile::IssuanceConfig c;
    c.socket = dir.sub("issuer.sock");
    c.socketGroup = std::move(group);
    return c;
  }
  Result<IssuerListener> listen(std::string group = "") { return listenIssuer(io.get_executor(), settings(group)); }
  std::string path() const { return dir.sub("issuer.sock"); }

  TempDir dir;
  asio::io_context io;
};

class IssuerSocket : public ::testing::Test, public Place {};

TEST_F(IssuerSocket, RefusesUnsafePlaces) {
  struct Case {
    const char* name;
    std::function<void(const Place&)> setup;
    std::string err;
  };
  const std::string unsafe = "issuer socket directory must be service-owned and not writable by other users";
  const std::string occupied = "issuer socket path is occupied";
  const std::vector<Case> cases = {
      {"a directory others may write", [](const Place& t) { ::chmod(t.dir.path().c_str(), 0777); }, unsafe},
      {"a directory the group may write", [](const Place& t) { ::chmod(t.dir.path().c_str(), 0770); }, unsafe},
      {"a directory of another user",
       [](const Place& t) { ASSERT_EQ(::chown(t.dir.path().c_str(), kNobody, gid_t(-1)), 0); }, unsafe},
      {"a regular file at the path", [](const Place& t) { std::ofstream(t.path()) << "x"; }, occupied},
      {"a directory at the path", [](const Place& t) { fs::create_directory(t.path()); }, occupied},
      {"a symbolic link to a socket",
       [](const Place& t) {
         staleSocket(t.dir.sub("real.sock"));
         fs::create_symlink(t.dir.sub("real.sock"), t.path());
       },
       occupied},
      {"a socket of another user",
       [](const Place& t) {
         staleSocket(t.path());
         ASSERT_EQ(::lchown(t.path().c_str(), kNobody, gid_t(-1)), 0);
       },
       occupied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place t;
    c.setup(t);
    std::optional<FileID> before;
    if (fs::exists(fs::symlink_status(t.path()))) before = identity(t.path());
    auto got = t.listen();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.err);
    // Whatever was there is still there, unchanged.
    if (before) {
      EXPECT_EQ(identity(t.path()), *before);
    }
    ::chmod(t.dir.path().c_str(), 0700);
    for (const std::string& name : leftovers(t.dir.path(), "issuer.sock")) EXPECT_FALSE(name.starts_with(".s-")) << name;
  }
}

TEST_F(IssuerSocket, CreatesPrivateAndRemovesOnlyItsOwn) {
  auto first = listen();
  ASSERT_TRUE(first) << first.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(leftovers(dir.path(), "issuer.sock").empty());

  // While it listens, a second server cannot take the path.
  auto second = listen();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "issuer socket already active");
  EXPECT_TRUE(leftovers(dir.path(), "issuer.sock").empty());

  // Its close removes the path only while it is still this socket.
  first->close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
  auto third = listen();
  ASSERT_TRUE(third);
  staleSocket(dir.sub("newer.sock"));
  fs::rename(dir.sub("newer.sock"), path());
  FileID newer = identity(path());
  third->close();
  EXPECT_EQ(identity(path()), newer);
}

TEST_F(IssuerSocket, ReplacesAStaleSocket) {
  staleSocket(path());
  FileID stale = identity(path());
  auto got = listen();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(identity(path()) == stale);
  got->close();
}

TEST_F(IssuerSocket, GroupAndMode) {
  struct group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  gid_t gid = daemon->gr_gid;
  auto got = listen("daemon");
  ASSERT_TRUE(got) << got.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  got->close();

  auto unknown = listen("marlevo-no-such-group");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "group: unknown group marlevo-no-such-group");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path())));
}

// One HTTP/1.1 exchange over the socket; the raw answer.
std::string exchange(const std::string& path, const std::string& request) {
  asio::io_context io;
  asio::local::stream_protocol::socket s(io);
  s.connect(asio::local::stream_protocol::endpoint(path));
  asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST_F(IssuerSocket, ServesPlainHTTP) {
  IssuingExit exit;
  auto socket = listen();
  ASSERT_TRUE(socket);
  Context ctx = Context::background().child();
  Status served;
  bool ended = false;
  auto serve = [&]() -> asio::awaitable<void> {
    served = co_await serveIssuer(ctx, *socket->listener,
                                  issuanceHandler(false, exit.live, nullptr, exit.worker()));
    ended = true;
  };
  asio::co_spawn(io, serve, asio::detached);
  std::thread loop([&] { io.run(); });

  const std::string token(43, 'A');
  std::string ok = exchange(path(), "POST /v1/peers HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                        "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("\r\nMarlevo-Peer-ID: "), std::string::npos) << ok;
  std::string big = exchange(path(), "GET /v1/peers HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') +
                                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(big.rfind("HTTP/1.1 431 ", 0), 0u) << big;

  ctx.cancel();
  loop.join();
  EXPECT_TRUE(ended);
  ASSERT_FALSE(served);
  EXPECT_TRUE(is(served.error(), ctx.err()));
  socket->close();
}

}  // namespace
}  // namespace marlevo::api::testing
