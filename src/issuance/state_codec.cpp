#include "issuance/state_codec.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "carrier/token.hpp"
#include "issuance/errors.hpp"

namespace marlevo::issuance {

Result<std::size_t> MemorySource::read(std::span<char> out) {
  std::size_t n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

namespace {

Status malformed() { return fail(errs::malformedRecord()); }

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xc0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(char(0xe0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(char(0x80 | (cp & 0x3f)));
  }
}

// A byte reader over the source that charges every byte it hands out to the
// current entry's budget.
class Input {
 public:
  explicit Input(ByteSource& src) : src_(src) {}

  // The next byte without taking it; -1 at the end or after a read error.
  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // Takes one byte; -1 at the end, after a read error, or when the entry
  // ran over its budget.
  int next() {
    int c = peek();
    if (c < 0) return -1;
    if (charged_ && ++spent_ > kMaxEntryBytes) return -1;
    ++pos_;
    return c;
  }
  void skipSpace() {
    while (isSpace(peek()) && next() >= 0) {
    }
  }
  // An entry ended: the next one starts with a full budget.
  void entryEnded() { spent_ = 0; }
  // Past the closing brace only white space follows, however much.
  void stopCharging() { charged_ = false; }

  const Error& readError() const { return readError_; }

 private:
  bool fill() {
    if (eof_ || readError_) return false;
    auto n = src_.read(buf_);
    if (!n) {
      readError_ = n.error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = *n;
    return true;
  }

  ByteSource& src_;
  char buf_[4096];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  Error readError_;
  bool charged_ = true;
  std::size_t spent_ = 0;
};

class Decoder {
 public:
  explicit Decoder(ByteSource& src) : in_(src) {}

  Result<Records> run() {
    Status s = document();
    // A failed read explains the damage better than what it left behind.
    if (in_.readError()) return fail(in_.readError());
    if (!s) return fail(s.error());
    if (auto u = uuidIdentities(); !u) return fail(u.error());
    return std::move(records_);
  }

 private:
  Status document() {
    in_.skipSpace();
    if (in_.next() != '{') return malformed();
    in_.skipSpace();
    if (in_.peek() == '}') {
      in_.next();
    } else {
      for (;;) {
        if (auto s = entry(); !s) return s;
        in_.entryEnded();
        in_.skipSpace();
        int c = in_.next();
        if (c == '}') break;
        if (c != ',') return malformed();
        in_.skipSpace();
      }
    }
    in_.stopCharging();
    in_.skipSpace();
    if (in_.peek() >= 0) return fail(errs::trailingData());
    return {};
  }

  Status entry() {
    std::string id;
    if (auto s = string(id); !s) return s;
    if (!ValidIssuedID(id)) return malformed();
    if (records_.contains(id)) return fail(errs::duplicateID());
    in_.skipSpace();
    if (in_.next() != ':') return malformed();
    in_.skipSpace();
    IssuedPeer record;
    std::string kind;
    if (auto s = recordObject(record, kind); !s) return s;
    if (auto s = validateRecord(id, kind, record); !s) return s;
    if (!record.token.empty()) {
      auto [it, fresh] = tokens_.try_emplace(record.token, id);
      if (!fresh) return fail(errs::duplicateCredential());
    }
    records_.emplace(std::move(id), std::move(record));
    return {};
  }

  // {"public":..,"kind":..,"address":..,"token":..,"expires_at":..,"revoked_at":..},
  // each at most once, in any order.
  Status recordObject(IssuedPeer& r, std::string& kind) {
    if (in_.next() != '{') return malformed();
    in_.skipSpace();
    if (in_.peek() == '}') {
      in_.next();
      return {};
    }
    unsigned seen = 0;
    for (;;) {
      std::string name;
      if (auto s = string(name); !s) return s;
      in_.skipSpace();
      if (in_.next() != ':') return malformed();
      in_.skipSpace();
      static constexpr std::string_view kNames[] = {"public", "kind", "address", "token", "expires_at", "revoked_at"};
      auto known = std::find(std::begin(kNames), std::end(kNames), name);
      if (known == std::end(kNames)) return malformed();
      unsigned bit = 1u << unsigned(known - std::begin(kNames));
      if (seen & bit) return malformed();
      seen |= bit;
      Status s;
      switch (known - std::begin(kNames)) {
        case 0:
          s = boolean(r.isPublic);
          break;
        case 1:
          s = string(kind);
          break;
        case 2:
          s = address(r.address);
          break;
        case 3:
          s = string(r.token);
          break;
        case 4:
          s = time(r.expires);
          break;
        default:
          s = time(r.revoked);
          break;
      }
      if (!s) return s;
      in_.skipSpace();
      int c = in_.next();
      if (c == '}') return {};
      if (c != ',') return malformed();
      in_.skipSpace();
    }
  }

  Status literal(std::string_view word) {
    for (char w : word) {
      if (in_.next() != w) return malformed();
    }
    return {};
  }

  Status boolean(bool& out) {
    int c = in_.peek();
    out = c == 't';
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    return malformed();
  }

  Status address(IPAddr& out) {
    std::string text;
    if (auto s = string(text); !s) return s;
    auto a = IPAddr::parse(text);
    if (!a) return malformed();
    out = *a;
    return {};
  }

  // An RFC 3339 string, or null for none.
  Status time(std::optional<SystemTime>& out) {
    if (in_.peek() == 'n') {
      out.reset();
      return literal("null");
    }
    std::string text;
    if (auto s = string(text); !s) return s;
    auto t = parseRFC3339(text);
    if (!t) return malformed();
    out = *t;
    return {};
  }

  // A JSON string with its escapes resolved. Code points beyond ASCII are
  // kept only roughly (a surrogate becomes U+FFFD): no valid record holds
  // one, and every field check refuses them alike.
  Status string(std::string& out) {
    out.clear();
    if (in_.next() != '"') return malformed();
    for (;;) {
      int c = in_.next();
      if (c < 0) return malformed();
      if (c == '"') return {};
      if (c < 0x20) return malformed();
      if (c != '\\') {
        out.push_back(char(c));
        continue;
      }
      int e = in_.next();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(char(e));
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hexValue(in_.next());
            if (h < 0) return malformed();
            cp = cp << 4 | std::uint32_t(h);
          }
          appendUTF8(out, cp >= 0xd800 && cp <= 0xdfff ? 0xfffd : cp);
          break;
        }
        default:
          return malformed();
      }
    }
  }

  // A fixed-address record with a UUID token must not sit beside the record
  // that the UUID's own request names.
  Status uuidIdentities() const {
    for (const auto& [id, r] : records_) {
      if (r.kind != Kind::fixedAddress || !carrier::ValidUUIDToken(r.token)) continue;
      std::string owner = issuanceID(kUUIDLabel, r.token);
      if (owner != id && records_.contains(owner)) return fail(errs::conflictingUUID());
    }
    return {};
  }

  Input in_;
  Records records_;
  std::unordered_map<std::string, std::string> tokens_;
};

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void appendRecord(std::string& out, const IssuedPeer& r) {
  out.push_back('{');
  bool first = true;
  auto member = [&](std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, name);
    out.push_back(':');
  };
  if (r.isPublic) {
    member("public");
    out.append("true");
  }
  if (r.kind != Kind::fixedAddress) {
    member("kind");
    appendQuoted(out, kindName(r.kind));
  }
  if (r.address.valid()) {
    member("address");
    appendQuoted(out, r.address.toString());
  }
  if (!r.token.empty()) {
    member("token");
    appendQuoted(out, r.token);
  }
  if (r.expires) {
    member("expires_at");
    appendQuoted(out, formatRFC3339(*r.expires));
  }
  if (r.revoked) {
    member("revoked_at");
    appendQuoted(out, formatRFC3339(*r.revoked));
  }
  out.push_back('}');
}

}  // namespace

Result<Records> decodeIssuedRecords(ByteSource& in) { return Decoder(in).run(); }

Result<Records> decodeIssuedRecords(std::string_view data) {
  MemorySource src(data);
  return decodeIssuedRecords(src);
}

Status writeIssuedRecords(const Records& records, const ByteSink& sink) {
  std::string buf;
  buf.reserve(kWriteBufferBytes);
  auto put = [&](std::string_view s) -> Status {
    if (buf.size() + s.size() > kWriteBufferBytes) {
      if (auto st = sink(buf); !st) return st;
      buf.clear();
    }
    buf.append(s);
    return {};
  };
  if (auto s = put("{"); !s) return s;
  std::string entry;
  entry.reserve(kMaxEntryBytes);
  bool first = true;
  for (const auto& [id, record] : records) {
    if (!ValidIssuedID(id)) return malformed();
    entry.clear();
    if (!first) entry.push_back(',');
    appendQuoted(entry, id);
    entry.push_back(':');
    appendRecord(entry, record);
    // The separator counts for every entry, written or not.
    if (entry.size() + (first ? 1 : 0) > kMaxEntryBytes) return malformed();
    first = false;
    if (auto s = put(entry); !s) return s;
  }
  if (auto s = put("}\n"); !s) return s;
  return sink(buf);
}

Result<std::string> encodeIssuedRecords(const Records& records) {
  std::string out;
  Status s = writeIssuedRecords(records, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
  if (!s) return fail(s.error());
  return out;
}

}  // namespace marlevo::issuance
