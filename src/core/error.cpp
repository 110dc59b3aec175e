#include "core/error.hpp"

namespace marlevo {

struct Error::Node {
  std::string text;
  std::vector<Error> causes;
  std::error_code code;
  std::any payload;
};

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, {}, {}}));
}

Error Error::wrapping(std::string text, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), {}, {}}));
}

Error Error::fromSystem(std::error_code code, std::string_view context) {
  std::string text = context.empty() ? code.message() : std::string(context) + ": " + code.message();
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, code, {}}));
}

Error Error::fromErrno(int errnum, std::string_view context) {
  return fromSystem(std::error_code(errnum, std::system_category()), context);
}

Error Error::withPayload(std::string text, std::any payload, std::vector<Error> causes) {
  std::erase_if(causes, [](const Error& e) { return !e; });
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), {}, std::move(payload)}));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }
std::error_code Error::code() const noexcept { return node_ ? node_->code : std::error_code{}; }
const std::any* Error::payload() const noexcept {
  return node_ && node_->payload.has_value() ? &node_->payload : nullptr;
}

Error wrap(const Error& cause, std::string_view detail) {
  return Error::wrapping(cause.text() + ": " + std::string(detail), {cause});
}

Error wrapPrefix(std::string_view prefix, const Error& cause) {
  return Error::wrapping(std::string(prefix) + ": " + cause.text(), {cause});
}

Error join(const Error& first, const Error& second) {
  return Error::wrapping(first.text() + ": " + second.text(), {first, second});
}

bool is(const Error& err, const Error& target) {
  if (!err || !target) return false;
  if (err == target) return true;
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

std::error_code systemCode(const Error& err) {
  if (!err) return {};
  if (err.code()) return err.code();
  for (const Error& c : err.causes()) {
    if (auto code = systemCode(c)) return code;
  }
  return {};
}

namespace errs {
const Error& closed() {
  static const Error e = Error::make("use of closed network connection");
  return e;
}
const Error& eof() {
  static const Error e = Error::make("EOF");
  return e;
}
const Error& shortWrite() {
  static const Error e = Error::make("short write");
  return e;
}
}  // namespace errs

}  // namespace marlevo
