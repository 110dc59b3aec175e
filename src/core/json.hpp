// Strict JSON records on Boost.JSON: decode refuses unknown keys and wrong
// types, encode keeps the declared key order and omit-empty rules, and the
// writer indents by two blanks with Go-compatible escaping.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/encoding.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "core/timefmt.hpp"

namespace marlevo::json {

using Value = boost::json::value;

// Parses the first JSON value of `data`. `consumed` receives the number of
// bytes that value took, so a caller can judge what follows it.
Result<Value> parseFirst(std::string_view data, std::size_t* consumed);
// True when `rest` holds only JSON white space.
bool onlyWhitespace(std::string_view rest);
// Parses exactly one value; anything but white space after it is an error.
Result<Value> parse(std::string_view data);

// Field decoders. A JSON null leaves the destination at its empty value.
Status decode(const Value& v, std::string& out);
Status decode(const Value& v, bool& out);
Status decode(const Value& v, std::int64_t& out);
Status decode(const Value& v, int& out);
Status decode(const Value& v, std::uint16_t& out);
Status decode(const Value& v, Bytes& out);  // standard Base64 with padding
Status decode(const Value& v, IPAddr& out);
Status decode(const Value& v, Prefix& out);
Status decode(const Value& v, AddrPort& out);
Status decode(const Value& v, std::optional<SystemTime>& out);  // RFC 3339
template <class T>
Status decode(const Value& v, std::vector<T>& out);

// Reads one JSON object into a record. Register every known key, then call
// finish(): it decodes in document order and refuses unknown keys.
class ObjectReader {
 public:
  ObjectReader(const Value& v, std::string record) : value_(v), record_(std::move(record)) {}

  template <class T>
  ObjectReader& field(std::string name, T& dest) {
    fields_.push_back({std::move(name), [&dest](const Value& v) { return decode(v, dest); }, true});
    return *this;
  }
  // A nested record or a custom type; its errors are passed on unchanged.
  ObjectReader& custom(std::string name, std::function<Status(const Value&)> fn) {
    fields_.push_back({std::move(name), std::move(fn), false});
    return *this;
  }
  Status finish();

 private:
  struct Field {
    std::string name;
    std::function<Status(const Value&)> decode;
    bool named = true;  // errors get the field's name
  };
  const Value& value_;
  std::string record_;
  std::vector<Field> fields_;
};

// A list of records or values: `each` decodes one element.
template <class T, class F>
Status decodeList(const Value& v, std::vector<T>& out, F each) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return fail("json: cannot decode " + std::string(to_string(v.kind())) + " into a list");
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    T item{};
    if (auto s = each(e, item); !s) return s;
    out.push_back(std::move(item));
  }
  return {};
}
template <class T>
Status decode(const Value& v, std::vector<T>& out) {
  return decodeList(v, out, [](const Value& e, T& item) { return decode(e, item); });
}

// Builds an object in the order fields are written.
class ObjectWriter {
 public:
  ObjectWriter& put(std::string_view name, Value v);
  // Leaves the key out when `empty` is true.
  ObjectWriter& putUnlessEmpty(std::string_view name, Value v, bool empty) {
    return empty ? *this : put(name, std::move(v));
  }
  Value done() &&;

 private:
  boost::json::object obj_;
};

Value encode(const std::string& s);
Value encode(const Bytes& b);
Value encode(const IPAddr& a);
Value encode(const Prefix& p);
Value encode(const AddrPort& a);
Value encode(SystemTime t);
Value encodeAddrs(const std::vector<IPAddr>& addrs);

// Two-blank indentation, one key per line, final line feed; "<", ">", "&",
// U+2028 and U+2029 escaped as \u003c and so on.
std::string writeIndented(const Value& v);
// The same escaping without white space.
std::string writeCompact(const Value& v);

}  // namespace marlevo::json
