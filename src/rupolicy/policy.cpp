#include "rupolicy/policy.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "rupolicy/canonical.hpp"
#include "rupolicy/embedded.hpp"
#include "tls/crypto.hpp"

namespace marlevo::rupolicy {

namespace errs {
MARLEVO_SENTINEL(unsupportedManifestE, "unsupported routing manifest")
MARLEVO_SENTINEL(versionDiffersE, "routing policy version differs from content")
const Error& unsupportedManifest() { return unsupportedManifestE(); }
const Error& versionDiffers() { return versionDiffersE(); }
}  // namespace errs

namespace {

constexpr std::string_view kManifest = "data/manifest.json";
constexpr std::array<std::string_view, 3> kFiles{"domains.txt", "ipv4.txt", "ipv6.txt"};
constexpr std::size_t kVersionLength = 20;

struct FileEntry {
  std::int64_t bytes = 0;
  std::int64_t records = 0;
  std::string sha256;
};

struct Manifest {
  std::int64_t schema = 0;
  std::string version;
  // Entry names are matched exactly; a repeated name keeps its last entry.
  std::map<std::string, FileEntry, std::less<>> files;
};

// Key names of the manifest are matched without regard to ASCII case.
bool keyIs(std::string_view key, std::string_view want) {
  return std::ranges::equal(key, want, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
  });
}

Error fieldError(std::string_view field, const Error& e) {
  std::string where = field.empty() ? "manifest" : "manifest." + std::string(field);
  return Error::wrapping(e.text() + " (field " + where + ")", {e});
}

template <class T>
Status field(const json::Value& v, std::string_view name, T& out) {
  if (auto s = json::decode(v, out); !s) return fail(fieldError(name, s.error()));
  return {};
}

// Visits the members of an object in document order; a null is an empty
// object. Anything else is a decoding error.
template <class F>
Status members(const json::Value& v, std::string_view name, F each) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return fail(fieldError(name, Error::make("json: cannot decode " + std::string(to_string(v.kind())) + " as object")));
  }
  for (const auto& m : v.as_object()) {
    if (auto s = each(std::string_view(m.key()), m.value()); !s) return s;
  }
  return {};
}

// Unknown keys are ignored; a later key overrides an earlier one that
// matches the same field.
Result<Manifest> decodeManifest(std::string_view raw) {
  auto v = json::parse(raw);
  if (!v) return fail(v.error());
  Manifest m;
  auto top = [&](std::string_view key, const json::Value& val) -> Status {
    if (keyIs(key, "schema")) return field(val, "schema", m.schema);
    if (keyIs(key, "version")) return field(val, "version", m.version);
    if (!keyIs(key, "files")) return {};
    // A second "files" object adds to the entries of the first.
    return members(val, "files", [&](std::string_view name, const json::Value& ev) -> Status {
      FileEntry e;
      std::string where = "files." + std::string(name);
      auto s = members(ev, where, [&](std::string_view k, const json::Value& fv) -> Status {
        if (keyIs(k, "bytes")) return field(fv, where + ".bytes", e.bytes);
        if (keyIs(k, "records")) return field(fv, where + ".records", e.records);
        if (keyIs(k, "sha256")) return field(fv, where + ".sha256", e.sha256);
        return {};
      });
      if (!s) return s;
      m.files.insert_or_assign(std::string(name), std::move(e));
      return {};
    });
  };
  if (auto s = members(*v, "", top); !s) return fail(s.error());
  return m;
}

std::string hexSHA256(std::string_view data) { return hexEncode(tls::sha256(data)); }

Error integrityFailed(std::string_view name) {
  return Error::make("routing data integrity check failed for " + std::string(name));
}

// The lines of a file that ends with one line feed, or nothing when it does
// not end with one or holds another number of lines than `records`.
std::optional<std::vector<std::string_view>> splitRecords(std::string_view data, std::int64_t records) {
  if (data.empty() || data.back() != '\n') return std::nullopt;
  data.remove_suffix(1);
  std::int64_t n = 1 + std::int64_t(std::ranges::count(data, '\n'));
  if (n != records) return std::nullopt;
  std::vector<std::string_view> lines;
  lines.reserve(std::size_t(n));
  for (std::size_t start = 0;;) {
    std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(data.substr(start));
      break;
    }
    lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

Status readDomains(const std::vector<std::string_view>& lines, NameSet& exact, NameSet& suffix) {
  for (std::string_view line : lines) {
    std::size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
    if (colon == std::string_view::npos || name.empty() || canonical(name) != name) {
      return fail("invalid routing domain " + quote(line));
    }
    std::string_view matcher = line.substr(0, colon);
    if (matcher == "full") {
      exact.emplace(name);
    } else if (matcher == "domain") {
      suffix.emplace(name);
    } else {
      return fail("unsupported routing matcher " + quote(matcher));
    }
  }
  return {};
}

std::uint64_t loadBE64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

Addr6 addr6(const std::array<std::uint8_t, 16>& b) { return {loadBE64(b.data()), loadBE64(b.data() + 8)}; }

std::uint32_t addr4(const std::array<std::uint8_t, 16>& b) {
  return std::uint32_t(b[12]) << 24 | std::uint32_t(b[13]) << 16 | std::uint32_t(b[14]) << 8 | b[15];
}

Range4 range4(const Prefix& p) {
  std::uint32_t first = p.addr().v4HostOrder();
  std::uint32_t host = p.bits() >= 32 ? 0 : ~std::uint32_t{0} >> p.bits();
  return {first, first | host};
}

Range6 range6(const Prefix& p) {
  Addr6 first = addr6(p.addr().as16());
  Addr6 last = first;
  int bits = p.bits();
  // Set the host bits of each half.
  if (bits < 64) {
    last.hi |= ~std::uint64_t{0} >> bits;
    last.lo = ~std::uint64_t{0};
  } else if (bits < 128) {
    last.lo |= ~std::uint64_t{0} >> (bits - 64);
  }
  return {first, last};
}

// Parses one prefix line of the file for family 4 or 6.
std::optional<Prefix> prefixLine(std::string_view line, bool v6) {
  auto p = Prefix::parse(line);
  if (!p || p->bits() == 0 || p->masked() != *p) return std::nullopt;
  if (v6 ? !p->addr().is6() : !p->addr().is4()) return std::nullopt;
  return *p;
}

template <class Range, class Convert>
Status readPrefixes(const std::vector<std::string_view>& lines, bool v6, Convert convert, std::vector<Range>& out) {
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    auto p = prefixLine(line, v6);
    if (!p) return fail("invalid routing prefix " + quote(line));
    Range r = convert(*p);
    // Beyond the previous prefix altogether, so the list stays sorted and
    // disjoint and a lookup only needs the nearest prefix below.
    if (!out.empty() && !(r.first > out.back().last)) {
      return fail("unsorted/overlapping routing prefix " + quote(line));
    }
    out.push_back(r);
  }
  return {};
}

}  // namespace

bool Policy::Domain(std::string_view name) const {
  char buf[kMaxName];
  std::size_t n = canonicalInto(name, buf);
  if (n == 0) return false;
  std::string_view c(buf, n);
  if (exact_.contains(c)) return true;
  // One probe per label, from the whole name toward the top-level label.
  for (;;) {
    if (suffix_.contains(c)) return true;
    std::size_t dot = c.find('.');
    if (dot == std::string_view::npos) return false;
    c.remove_prefix(dot + 1);
  }
}

bool Policy::IP(const IPAddr& addr) const {
  if (!addr.valid() || !addr.zone().empty()) return false;
  const auto bytes = addr.as16();
  if (addr.is4() || addr.is4In6()) {
    std::uint32_t a = addr4(bytes);
    auto it = std::ranges::upper_bound(v4_, a, {}, &Range4::first);
    return it != v4_.begin() && a <= std::prev(it)->last;
  }
  Addr6 a = addr6(bytes);
  auto it = std::ranges::upper_bound(v6_, a, {}, &Range6::first);
  return it != v6_.begin() && a <= std::prev(it)->last;
}

// The checks run in a fixed order and the first failure is the result:
//  1. the manifest decodes;
//  2. its schema is 1 and it lists exactly three files;
//  3. for domains.txt, ipv4.txt and ipv6.txt in turn: the size and SHA-256
//     match the entry and it claims at least one record; the file ends with
//     one line feed and has that many lines; every line is a valid record;
//  4. the version is the first 20 hex digits of the SHA-256 of the three
//     entries' digests as written.
Result<PolicyPtr> readPolicy(const DataReader& read) {
  auto raw = read(kManifest);
  if (!raw) return fail(raw.error());
  auto manifest = decodeManifest(*raw);
  if (!manifest) return fail(manifest.error());
  if (manifest->schema != 1 || manifest->files.size() != kFiles.size()) return fail(errs::unsupportedManifest());

  std::shared_ptr<Policy> p(new Policy());
  p->version_ = manifest->version;
  std::string digests;
  for (std::string_view name : kFiles) {
    auto data = read("data/" + std::string(name));
    if (!data) return fail(data.error());
    FileEntry entry;
    if (auto it = manifest->files.find(name); it != manifest->files.end()) entry = it->second;
    if (entry.bytes < 0 || std::uint64_t(entry.bytes) != data->size() || hexSHA256(*data) != entry.sha256 ||
        entry.records < 1) {
      return fail(integrityFailed(name));
    }
    digests += entry.sha256;
    auto lines = splitRecords(*data, entry.records);
    if (!lines) return fail("routing record count mismatch for " + std::string(name));
    Status s;
    if (name == "domains.txt") {
      s = readDomains(*lines, p->exact_, p->suffix_);
    } else if (name == "ipv4.txt") {
      s = readPrefixes(*lines, false, range4, p->v4_);
    } else {
      s = readPrefixes(*lines, true, range6, p->v6_);
    }
    if (!s) return fail(s.error());
  }
  std::string version = hexSHA256(digests);
  if (manifest->version.size() != kVersionLength || version.compare(0, kVersionLength, manifest->version) != 0) {
    return fail(errs::versionDiffers());
  }
  return PolicyPtr(std::move(p));
}

Result<PolicyPtr> readPolicy() { return readPolicy(embeddedFile); }

const Result<PolicyPtr>& loadPolicy() {
  static const Result<PolicyPtr> policy = readPolicy();
  return policy;
}

}  // namespace marlevo::rupolicy
