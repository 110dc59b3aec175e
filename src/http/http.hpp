// One handler interface for every HTTP version. A server (HTTP/1.1 or
// HTTP/2 here, HTTP/3 beside them) turns each request into a Request and a
// ResponseWriter and calls a Handler; wrappers compose by holding the next
// handler. Nothing in this header depends on the version that carried the
// request.
//
// Threads: a handler runs on its connection's event loop. The request body
// and the response writer of an HTTP/2 or HTTP/3 request may also be used
// from other threads, one reader and one writer at a time; an HTTP/1.1
// request's only from the handler's loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/encoding.hpp"
#include "core/error.hpp"
#include "http/headers.hpp"
#include "tls/tls.hpp"

namespace marlevo::http {

using Deadline = std::chrono::steady_clock::time_point;

enum class Version : std::uint8_t { http1_1, http2, http3 };
// "HTTP/1.1", "HTTP/2.0", "HTTP/3.0".
std::string_view versionText(Version v);

namespace errs {
// "i/o timeout": a read or write passed its deadline.
const Error& deadline();
// "http: invalid Read on closed Body"
const Error& bodyClosed();
// "http2: stream closed": the peer reset the stream or the connection ended.
const Error& streamClosed();
// "http: Server closed"
const Error& serverClosed();
// "request header fields too large" (response headers, on the client)
const Error& headersTooLarge();
// "unexpected EOF": a body or stream that ended inside a unit.
const Error& unexpectedEOF();
}  // namespace errs

// A source of bytes.
class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte and at most out.size(), or an error: marlevo::errs::eof()
  // at the end of the data.
  virtual asio::awaitable<Result<std::size_t>> read(std::span<std::uint8_t> out) = 0;
};

// A sink of bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  // Hands all of `data` to the transport and returns its length, or fails.
  // It returns once the transport has taken the bytes; the caller may then
  // reuse its buffer.
  virtual asio::awaitable<Result<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
};

// A reader that tells how many bytes it holds, so that a caller can take
// whole units without waiting (an optional capability; found with
// dynamic_cast).
class BufferedReader {
 public:
  virtual ~BufferedReader() = default;
  // Bytes a read returns now without waiting.
  virtual std::size_t buffered() const = 0;
};

// A message body being received.
class Body : public Reader {
 public:
  // Ends reading: a pending and every later read fail with
  // errs::bodyClosed(); data still arriving is discarded. Any thread.
  virtual void close() = 0;
};

// What a listener and the server share of one accepted connection: the
// listener may end it later, when it needs the room for a new one, and a
// handler marks a connection that carries something worth keeping (an
// admitted tunnel session), which the listener then never ends.
class ConnectionSlot {
 public:
  // Ends the connection without grace; any thread. Before the server has
  // taken the connection up, it ends as soon as it does.
  void close();
  void keep() { kept_.store(true, std::memory_order_release); }
  bool kept() const { return kept_.load(std::memory_order_acquire); }
  // The server's side: how to end the connection it serves.
  void serveWith(std::function<void()> closer);

  // Marks a request under way, for the listener to choose who gives way.
  // The server calls these on the connection's loop.
  void requestBegins();
  void requestEnds() { requests_.fetch_sub(1, std::memory_order_relaxed); }
  // Any thread.
  bool inRequest() const { return requests_.load(std::memory_order_relaxed) > 0; }
  // Since when requests have been under way without a pause; meaningful
  // while inRequest().
  std::chrono::steady_clock::time_point requestsSince() const;

 private:
  std::mutex mu_;
  std::function<void()> closer_;
  bool closed_ = false;
  std::atomic<bool> kept_{false};
  std::atomic<int> requests_{0};
  std::atomic<std::chrono::steady_clock::rep> since_{0};
};

// What is known of the connection a request came over.
struct ConnectionInfo {
  std::string remoteAddress;  // "192.0.2.1:50000", "[2001:db8::1]:50000"
  std::string localAddress;
  // Absent on a connection without TLS.
  std::optional<tls::ConnectionState> tls;
  // The TLS exporter of the connection (tls::exportKeyingMaterial); fails
  // without TLS or once the connection is gone.
  std::function<Result<Bytes>(std::string_view label, std::size_t length)> exportKeyingMaterial;
  // Shared with the listener that accepted the connection; may be null.
  std::shared_ptr<ConnectionSlot> slot;
};

struct Request {
  std::string method;
  // The request URI exactly as sent: HTTP/2's ":path", HTTP/1.1's
  // request-target.
  std::string target;
  // The escaped path of the target (without the query), and the query
  // without its "?"; `hasQuery` is true even for a bare "?".
  std::string path;
  std::string query;
  bool hasQuery = false;
  // ":authority" or the Host header; ":scheme" ("https" or "http").
  std::string authority;
  std::string scheme;
  // Every field as received, pseudo-header fields excluded.
  Headers headers;
  Version version = Version::http1_1;
  std::shared_ptr<const ConnectionInfo> connection;
  // Never null: a request without a body reads errs::eof() at once.
  std::shared_ptr<Body> body;
  // Ends when the client goes away, the stream is reset, the server closes
  // or the handler returns.
  Context context = Context::background();

  const std::optional<tls::ConnectionState>& tls() const;
};

// Marks the request's connection as one that carries an admitted session,
// which its listener never ends to make room (see ConnectionSlot).
inline void keepConnection(const Request& r) {
  if (r.connection && r.connection->slot) r.connection->slot->keep();
}

class ResponseWriter : public Writer {
 public:
  // The response's header fields; changes after the header is sent are
  // ignored.
  virtual Headers& header() = 0;
  // Sets the status (default 200); the header goes out with the first write
  // or flush, or when the handler returns. Later calls do nothing.
  virtual void writeHeader(int status) = 0;
  // Sends the header if not yet sent and pushes out what was written so far.
  virtual asio::awaitable<Status> flush() = 0;
  // Deadlines of this request on its connection: reading the request body
  // and writing the response fail with errs::deadline() once they pass, and
  // the request is aborted. nullopt clears a deadline; a deadline already
  // past aborts at once. The server sets both from its read and write
  // timeouts when a request starts.
  virtual Status setReadDeadline(std::optional<Deadline> deadline) = 0;
  virtual Status setWriteDeadline(std::optional<Deadline> deadline) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serve(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

using HandlerFunc = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
HandlerPtr handlerFunc(HandlerFunc fn);

// The usual plain-text error answer: "Content-Type" "text/plain;
// charset=utf-8", "X-Content-Type-Options" "nosniff", the status, and the
// text followed by a line feed.
asio::awaitable<void> writeError(ResponseWriter& w, std::string_view text, int status);
// Answers every request 404 "404 page not found".
HandlerPtr notFoundHandler();

// The reason phrase of a status ("Not Found"), "" when unknown.
std::string_view statusText(int status);

// Splits a request target into escaped path and query. The origin form
// ("/a/b?q") and the absolute form ("https://host/a?q") give their path;
// "*" gives "*"; an authority-form target gives an empty path.
struct TargetParts {
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};
TargetParts splitTarget(std::string_view target);

// True for an RFC 9110 token (tchar+), as a method or a parameter name is.
bool isToken(std::string_view s);
inline bool validMethod(std::string_view method) { return isToken(method); }

// The media type of a Content-Type value, "type/subtype" in lower case;
// nullopt when the value is malformed (parameters are checked, not kept).
std::optional<std::string> mediaType(std::string_view contentType);

}  // namespace marlevo::http
