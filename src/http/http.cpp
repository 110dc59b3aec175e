#include "http/http.hpp"

namespace marlevo::http {

std::string_view versionText(Version v) {
  switch (v) {
    case Version::http1_1:
      return "HTTP/1.1";
    case Version::http2:
      return "HTTP/2.0";
    case Version::http3:
      return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

namespace errs {
const Error& deadline() {
  static const Error e = Error::make("i/o timeout");
  return e;
}
const Error& bodyClosed() {
  static const Error e = Error::make("http: invalid Read on closed Body");
  return e;
}
const Error& streamClosed() {
  static const Error e = Error::make("http2: stream closed");
  return e;
}
const Error& serverClosed() {
  static const Error e = Error::make("http: Server closed");
  return e;
}
const Error& headersTooLarge() {
  static const Error e = Error::make("request header fields too large");
  return e;
}
const Error& unexpectedEOF() {
  static const Error e = Error::make("unexpected EOF");
  return e;
}
}  // namespace errs

void ConnectionSlot::close() {
  std::function<void()> closer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    closer = closer_;
  }
  if (closer) closer();
}

void ConnectionSlot::requestBegins() {
  if (requests_.load(std::memory_order_relaxed) == 0) {
    since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  requests_.fetch_add(1, std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point ConnectionSlot::requestsSince() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since_.load(std::memory_order_relaxed)));
}

void ConnectionSlot::serveWith(std::function<void()> closer) {
  bool closedBefore;
  {
    std::lock_guard lock(mu_);
    closer_ = closer;
    closedBefore = closed_;
  }
  if (closedBefore && closer) closer();
}

const std::optional<tls::ConnectionState>& Request::tls() const {
  static const std::optional<tls::ConnectionState> none;
  return connection ? connection->tls : none;
}

namespace {

class funcHandler final : public Handler {
 public:
  explicit funcHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  asio::awaitable<void> serve(ResponseWriter& w, Request& r) override { co_await fn_(w, r); }

 private:
  HandlerFunc fn_;
};

class notFound final : public Handler {
 public:
  asio::awaitable<void> serve(ResponseWriter& w, Request&) override {
    co_await writeError(w, "404 page not found", 404);
  }
};

bool tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

HandlerPtr handlerFunc(HandlerFunc fn) { return std::make_shared<funcHandler>(std::move(fn)); }

HandlerPtr notFoundHandler() {
  static const HandlerPtr h = std::make_shared<notFound>();
  return h;
}

asio::awaitable<void> writeError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  co_await w.write(asBytes(body));
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

TargetParts splitTarget(std::string_view target) {
  TargetParts out;
  std::string_view rest = target;
  if (rest == "*") {
    out.path = rest;
    return out;
  }
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority path-abempty; anything else
    // (the authority form of CONNECT) has no path.
    auto scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return out;
    for (char c : rest.substr(0, scheme)) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                c == '-' || c == '.';
      if (!ok) return out;
    }
    rest.remove_prefix(scheme + 3);
    auto end = rest.find_first_of("/?#");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  if (q == std::string_view::npos) {
    out.path = rest;
    return out;
  }
  out.path = rest.substr(0, q);
  out.query = rest.substr(q + 1);
  out.hasQuery = true;
  return out;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tchar(c)) return false;
  }
  return true;
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One parameter value, a token or a quoted string, consumed from the front.
bool parameterValue(std::string_view& s) {
  if (!s.starts_with('"')) {
    std::size_t end = s.find_first_of("; \t");
    if (!isToken(s.substr(0, end))) return false;
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      if (++i == s.size()) return false;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> mediaType(std::string_view contentType) {
  std::size_t semi = contentType.find(';');
  std::string_view type = trimBlanks(contentType.substr(0, semi));
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !isToken(type.substr(0, slash)) || !isToken(type.substr(slash + 1))) {
    return std::nullopt;
  }
  // Each parameter: ";" name "=" value, blanks around them allowed; a
  // trailing ";" names nothing.
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : contentType.substr(semi);
  for (rest = trimBlanks(rest); !rest.empty(); rest = trimBlanks(rest)) {
    if (rest.front() != ';') return std::nullopt;
    rest = trimBlanks(rest.substr(1));
    if (rest.empty()) break;
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !isToken(rest.substr(0, eq))) return std::nullopt;
    rest.remove_prefix(eq + 1);
    if (!parameterValue(rest)) return std::nullopt;
  }
  std::string lower(type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}
}  // namespace marlevo::http
