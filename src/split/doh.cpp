// The way around a host resolver that answers direct names with addresses
// of the alias range (another split router in front of this one, or a
// resolver that rewrites answers): the same query over DNS over HTTPS
// (RFC 8484) from the operator of the resolver, over the host network, to
// the resolver's own address, authenticated by the service's name with the
// system's roots.
#include <array>

#include "dns/dns.hpp"
#include "http/h2/client.hpp"
#include "split/router.hpp"

namespace marlevo::split {

namespace errs {
MARLEVO_SENTINEL(noAuthenticatedEndpointE, "no authenticated DNS endpoint for this resolver")
MARLEVO_SENTINEL(invalidAuthenticatedResponseE, "invalid authenticated DNS response")
MARLEVO_SENTINEL(invalidAuthenticatedBodyE, "invalid authenticated DNS body")
MARLEVO_SENTINEL(truncatedAuthenticatedE, "truncated authenticated DNS response")
const Error& noAuthenticatedEndpoint() { return noAuthenticatedEndpointE(); }
const Error& invalidAuthenticatedResponse() { return invalidAuthenticatedResponseE(); }
const Error& invalidAuthenticatedBody() { return invalidAuthenticatedBodyE(); }
const Error& truncatedAuthenticated() { return truncatedAuthenticatedE(); }
}  // namespace errs

namespace {

constexpr std::string_view kDNSMessage = "application/dns-message";
constexpr std::size_t kMaxBody = 65535;

struct Service {
  const char* address;
  const char* host;
};
// The operators' published names for their resolvers' HTTPS service.
constexpr std::array<Service, 8> kServices{{
    {"1.1.1.1", "cloudflare-dns.com"},
    {"1.0.0.1", "cloudflare-dns.com"},
    {"2606:4700:4700::1111", "cloudflare-dns.com"},
    {"2606:4700:4700::1001", "cloudflare-dns.com"},
    {"8.8.8.8", "dns.google"},
    {"8.8.4.4", "dns.google"},
    {"2001:4860:4860::8888", "dns.google"},
    {"2001:4860:4860::8844", "dns.google"},
}};

bool mediaType(std::string_view value, std::string_view want) {
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return http::equalFold(type, want);
}

// Every connection of the HTTPS client goes to the resolver's own address.
asio::awaitable<Result<asio::ip::tcp::socket>> dialService(DialFunc dial, std::string address, Context ctx) {
  std::string network = "tcp";
  auto s = co_await dial(std::move(ctx), network, address);
  if (!s) co_return fail(s.error());
  auto* t = std::get_if<asio::ip::tcp::socket>(&*s);
  if (!t) co_return fail(errs::invalidAuthenticatedResponse());
  co_return std::move(*t);
}

}  // namespace

std::optional<std::string_view> authenticatedHost(const IPAddr& resolver) {
  IPAddr r = resolver.withoutZone().unmap();
  for (const Service& s : kServices) {
    if (*IPAddr::parse(s.address) == r) return s.host;
  }
  return std::nullopt;
}

asio::awaitable<Result<Exchanged>> Router::recoverDirectDNS(Context ctx, Bytes query, IPAddr resolver) {
  auto host = authenticatedHost(resolver);
  if (!host) co_return fail(errs::noAuthenticatedEndpoint());
  auto parsed = dns::Message::parse(query);
  if (!parsed) co_return fail(parsed.error());
  Context limit = ctx.withTimeout(kTCPExchange);

  auto tlsContext = tls::ClientContext::make({.roots = dohRoots_, .alpn = {"h2"}, .requireALPN = true});
  if (!tlsContext) co_return fail(tlsContext.error());
  http::ClientOptions options;
  options.tls = *tlsContext;
  options.serverName = std::string(*host);
  options.maxResponseHeaderBytes = 16384;
  DialFunc dial = path_.Dial;
  std::string address = AddrPort(resolver, 443).toString();
  options.dial = [dial, address](Context c, std::string, std::string) { return dialService(dial, address, std::move(c)); };
  std::string hostName(*host);
  std::string port = "443";
  auto conn = co_await http::ClientConnection::connect(limit, hostName, port, std::move(options));
  if (!conn) co_return fail(conn.error());
  std::shared_ptr<http::ClientConnection> c = *conn;
  struct Closer {
    std::shared_ptr<http::ClientConnection> c;
    ~Closer() { c->close(); }
  } closer{c};

  http::ClientRequest req;
  req.method = "POST";
  req.authority = hostName;
  req.path = "/dns-query";
  req.headers.add("Content-Type", kDNSMessage);
  req.headers.add("Accept", kDNSMessage);
  req.hasBody = true;
  auto exchange = co_await c->start(limit, std::move(req));
  if (!exchange) co_return fail(exchange.error());
  auto wrote = co_await (*exchange)->write(query);
  if (!wrote) co_return fail(wrote.error());
  (*exchange)->closeRequest();
  auto resp = co_await (*exchange)->response();
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200 || !mediaType(resp->headers.value("Content-Type"), kDNSMessage)) {
    co_return fail(errs::invalidAuthenticatedResponse());
  }
  Bytes body(kMaxBody + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == body.size()) co_return fail(errs::invalidAuthenticatedBody());
    auto n = co_await resp->body->read(std::span(body).subspan(got));
    if (!n) {
      if (is(n.error(), marlevo::errs::eof())) break;
      co_return fail(errs::invalidAuthenticatedBody());
    }
    got += *n;
  }
  if (got > kMaxBody) co_return fail(errs::invalidAuthenticatedBody());
  body.resize(got);
  auto reply = parseDNSReply(body, *parsed);
  if (!reply) co_return fail(reply.error());
  if (reply->header().truncated) co_return fail(errs::truncatedAuthenticated());
  co_return Exchanged{std::move(body)};
}

}  // namespace marlevo::split
