// The server against clients nobody here wrote: curl over HTTP/1.1 and
// HTTP/2, and nghttp.
#include "fixture.hpp"

namespace marlevo::http::testing {
namespace {

HandlerPtr siteHandler() {
  return handlerFunc([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/echo") {
      std::string all;
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        auto n = co_await r.body->read(buf);
        if (!n) break;
        all.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      w.header().set("Content-Type", "application/octet-stream");
      co_await w.write(asBytes(all));
      co_return;
    }
    if (r.path == "/big") {
      // Beyond the buffered first write: chunked on HTTP/1.1.
      std::string chunk(10000, 'z');
      for (int i = 0; i < 30; ++i) co_await w.write(asBytes(chunk));
      co_return;
    }
    if (r.path != "/") {
      co_await writeError(w, "404 page not found", 404);
      co_return;
    }
    w.header().set("Content-Type", "text/html; charset=utf-8");
    std::string page = "<p>" + std::string(versionText(r.version)) + " " + r.method + "</p>";
    co_await w.write(asBytes(page));
  });
}

std::string curl(const ServerThread& srv, const std::string& args) {
  return "curl -s -S --max-time 10 --cacert " + PKI::get().caFile + " " + args + " -w ' %{http_code} %{http_version}' " +
         srv.origin();
}

TEST(Interop, CurlOverBothVersions) {
  ServerThread srv(siteHandler(), serverTLS());
  struct Case {
    std::string args, path, want;
  };
  const Case cases[] = {
      {"--http1.1", "/", "<p>HTTP/1.1 GET</p> 200 1.1"},
      {"--http2", "/", "<p>HTTP/2.0 GET</p> 200 2"},
      {"--http1.1 -I", "/", "200 1.1"},
      {"--http2 -I", "/", "200 2"},
      {"--http1.1", "/missing", "404 page not found\n 404 1.1"},
      {"--http2", "/missing", "404 page not found\n 404 2"},
      {"--http1.1 --data-binary hello-there", "/echo", "hello-there 200 1.1"},
      {"--http2 --data-binary hello-there", "/echo", "hello-there 200 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " " + c.path);
    Ran r = run(curl(srv, c.args) + c.path);
    EXPECT_EQ(r.status, 0);
    std::string out = r.out;
    if (c.args.find("-I") != std::string::npos) {
      // Only the status line and version matter for HEAD.
      EXPECT_NE(out.find("text/html"), std::string::npos) << out;
      out = out.substr(out.rfind("\r\n") + 3);
    }
    EXPECT_EQ(out, c.want);
  }
}

TEST(Interop, LargeAndRefusedOverHTTP1) {
  ServerThread srv(siteHandler(), serverTLS());
  Ran big = run(curl(srv, "--http1.1 -D /dev/stderr") + "/big 2>&1");
  EXPECT_EQ(big.status, 0);
  EXPECT_NE(big.out.find("ransfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(big.out.find(std::string(300000, 'z') + " 200 1.1"), std::string::npos);

  Ran huge = run(curl(srv, "--http1.1 -H 'X-Big: " + std::string(20 * 1024, 'a') + "'") + "/");
  EXPECT_EQ(huge.out, "431 Request Header Fields Too Large 431 1.1");
  Ran junk = run("printf 'NOT HTTP\\r\\n\\r\\n' | timeout 5 openssl s_client -quiet -connect 127.0.0.1:" +
                 std::to_string(srv.port()) + " -alpn http/1.1 2>/dev/null | head -1");
  EXPECT_EQ(junk.out, "HTTP/1.1 400 Bad Request\r\n");
  // Still serving.
  EXPECT_EQ(run(curl(srv, "--http2") + "/").out, "<p>HTTP/2.0 GET</p> 200 2");
}

TEST(Interop, Nghttp) {
  ServerThread srv(siteHandler(), serverTLS());
  // nghttp has no option for a CA file; the certificate check is covered by
  // the curl cases, this one is about the framing of another HTTP/2 stack.
  Ran r = run("nghttp -n -s " + srv.origin() + "/ 2>&1 | tail -4; nghttp " + srv.origin() + "/");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("<p>HTTP/2.0 GET</p>"), std::string::npos) << r.out;
  std::string body = ::testing::TempDir() + "nghttp-body-" + std::to_string(::getpid());
  Ran post = run("printf 'abc' > " + body + " && nghttp -d " + body + " " + srv.origin() + "/echo");
  EXPECT_EQ(post.out, "abc");
}

}  // namespace
}  // namespace marlevo::http::testing
