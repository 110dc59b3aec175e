// Errors are values: an immutable, shared node with a text, the errors it wraps,
// an optional system error code, and an optional typed payload. Sentinels are
// named constants compared by identity; is() walks the whole chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace marlevo {

class Error {
 public:
  // A null error means "no error"; Result<T> never holds one.
  Error() = default;

  // A fresh error with its own identity: use it for sentinels and leaves.
  static Error make(std::string text);
  // Text of a wrapping message; `causes` keep their identity for is().
  static Error wrapping(std::string text, std::vector<Error> causes);
  // A system error: the text is `context` then ": " then the code's message
  // (or just the message when context is empty).
  static Error fromSystem(std::error_code code, std::string_view context = {});
  static Error fromErrno(int errnum, std::string_view context = {});
  // An error that carries a payload such as an HTTP status.
  static Error withPayload(std::string text, std::any payload, std::vector<Error> causes = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  const std::string& text() const;
  const std::vector<Error>& causes() const;
  std::error_code code() const noexcept;
  const std::any* payload() const noexcept;

  // Identity comparison: two errors are equal when they are the same node.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "%w: detail": the wrapped text, a colon, a blank, the detail.
Error wrap(const Error& cause, std::string_view detail);
// "prefix: %w": the prefix, a colon, a blank, the wrapped text.
Error wrapPrefix(std::string_view prefix, const Error& cause);
// "%w: %w": both texts joined by ": ", both causes kept.
Error join(const Error& first, const Error& second);

// True when `err` is `target` or wraps it anywhere in its chain.
bool is(const Error& err, const Error& target);

// The first system error code in the chain, or an empty code.
std::error_code systemCode(const Error& err);

// The first payload of type T in the chain.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* p = err.payload()) {
    if (const T* v = std::any_cast<T>(p)) return v;
  }
  for (const Error& c : err.causes()) {
    if (const T* v = as<T>(c)) return v;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error::make(std::move(text))); }

// The error of a failed Status, or a null error on success.
inline Error errorOf(const Status& s) { return s ? Error{} : s.error(); }

// Shared sentinels of the process.
namespace errs {
// "use of closed network connection": any endpoint used after Close.
const Error& closed();
// End of a byte stream or of a packet source.
const Error& eof();
// A write that took fewer bytes than asked.
const Error& shortWrite();
}  // namespace errs

}  // namespace marlevo

// Declares a sentinel accessor with a fixed text.
#define MARLEVO_SENTINEL(name, text)                  \
  inline const ::marlevo::Error& name() {             \
    static const ::marlevo::Error e = ::marlevo::Error::make(text); \
    return e;                                         \
  }
