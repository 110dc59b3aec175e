#include "core/json.hpp"

#include <charconv>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

namespace marlevo::json {

namespace {

std::string kindName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "number";
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error typeError(const Value& v, std::string_view want) {
  std::string got = kindName(v);
  if (v.is_double()) got = "number " + boost::json::serialize(v);
  return Error::make("json: cannot decode " + got + " as " + std::string(want));
}

// Field errors name the record and key, like "Client.mtu".
Error fieldError(const std::string& record, const std::string& key, const Error& e) {
  return Error::wrapping(e.text() + " (field " + record + "." + key + ")", {e});
}

}  // namespace

Result<Value> parseFirst(std::string_view data, std::size_t* consumed) {
  boost::json::parse_options opts;
  opts.max_depth = 64;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t n = p.write_some(data.data(), data.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return fail(Error::make("json: " + ec.message()));
  if (consumed) *consumed = n;
  return p.release();
}

bool onlyWhitespace(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

Result<Value> parse(std::string_view data) {
  std::size_t n = 0;
  auto v = parseFirst(data, &n);
  if (!v) return v;
  if (!onlyWhitespace(data.substr(n))) return fail("json: unexpected data after the value");
  return v;
}

Status decode(const Value& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, "string"));
  out.assign(v.as_string().data(), v.as_string().size());
  return {};
}

Status decode(const Value& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return fail(typeError(v, "boolean"));
  out = v.as_bool();
  return {};
}

Status decode(const Value& v, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.as_int64();
    return {};
  }
  return fail(typeError(v, "integer"));
}

Status decode(const Value& v, int& out) {
  std::int64_t wide = 0;
  if (v.is_null()) return {};
  if (auto s = decode(v, wide); !s) return s;
  if (wide < INT32_MIN || wide > INT32_MAX) return fail("json: number " + std::to_string(wide) + " out of range");
  out = int(wide);
  return {};
}

Status decode(const Value& v, std::uint16_t& out) {
  std::int64_t wide = 0;
  if (v.is_null()) return {};
  if (auto s = decode(v, wide); !s) return s;
  if (wide < 0 || wide > 65535) return fail("json: number " + std::to_string(wide) + " out of range 0..65535");
  out = std::uint16_t(wide);
  return {};
}

Status decode(const Value& v, Bytes& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return fail(typeError(v, "Base64 string"));
  auto b = base64Decode(std::string_view(v.as_string().data(), v.as_string().size()));
  if (!b) return fail(b.error());
  out = std::move(*b);
  return {};
}

template <class T>
static Status decodeText(const Value& v, T& out, std::string_view want) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, want));
  std::string_view text(v.as_string().data(), v.as_string().size());
  if (text.empty()) {
    out = T{};
    return {};
  }
  auto parsed = T::parse(text);
  if (!parsed) return fail(parsed.error());
  out = std::move(*parsed);
  return {};
}

Status decode(const Value& v, IPAddr& out) { return decodeText(v, out, "IP address"); }
Status decode(const Value& v, Prefix& out) { return decodeText(v, out, "IP prefix"); }
Status decode(const Value& v, AddrPort& out) { return decodeText(v, out, "IP:port"); }

Status decode(const Value& v, std::optional<SystemTime>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return fail(typeError(v, "RFC 3339 time"));
  auto t = parseRFC3339(std::string_view(v.as_string().data(), v.as_string().size()));
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Status ObjectReader::finish() {
  if (!value_.is_object()) return fail(typeError(value_, record_ + " object"));
  for (const auto& kv : value_.as_object()) {
    std::string key(kv.key());
    const Field* f = nullptr;
    for (const Field& cand : fields_) {
      if (cand.name == key) {
        f = &cand;
        break;
      }
    }
    if (!f) return fail("json: unknown field \"" + key + "\"");
    if (auto s = f->decode(kv.value()); !s) {
      return fail(f->named ? fieldError(record_, key, s.error()) : s.error());
    }
  }
  return {};
}

ObjectWriter& ObjectWriter::put(std::string_view name, Value v) {
  obj_.emplace(name, std::move(v));
  return *this;
}

Value ObjectWriter::done() && { return Value(std::move(obj_)); }

Value encode(const std::string& s) { return Value(s); }
Value encode(const Bytes& b) { return Value(base64Encode(b)); }
Value encode(const IPAddr& a) { return Value(a.valid() ? a.toString() : ""); }
Value encode(const Prefix& p) { return Value(p.valid() ? p.toString() : ""); }
Value encode(const AddrPort& a) { return Value(a.valid() ? a.toString() : ""); }
Value encode(SystemTime t) { return Value(formatRFC3339(t)); }
Value encodeAddrs(const std::vector<IPAddr>& addrs) {
  boost::json::array arr;
  for (const auto& a : addrs) arr.push_back(encode(a));
  return Value(std::move(arr));
}

namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(char(c));
  }
  out.push_back('"');
}

void writeValue(std::string& out, const Value& v, int depth, bool indent) {
  auto newline = [&](int d) {
    if (!indent) return;
    out.push_back('\n');
    out.append(std::size_t(2 * d), ' ');
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.as_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.as_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.as_uint64()); break;
    case boost::json::kind::double_: out += boost::json::serialize(v); break;
    case boost::json::kind::string: writeString(out, v.as_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        newline(depth + 1);
        writeValue(out, a[i], depth + 1, indent);
      }
      newline(depth);
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, kv.key());
        out += indent ? ": " : ":";
        writeValue(out, kv.value(), depth + 1, indent);
      }
      newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string writeIndented(const Value& v) {
  std::string out;
  writeValue(out, v, 0, true);
  out.push_back('\n');
  return out;
}

std::string writeCompact(const Value& v) {
  std::string out;
  writeValue(out, v, 0, false);
  return out;
}

}  // namespace marlevo::json
