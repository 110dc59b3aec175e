#include "bundle/strict.hpp"

#include <algorithm>

#include "bundle/errors.hpp"
#include "bundle/raw.hpp"
#include "core/encoding.hpp"
#include "tls/cert.hpp"

namespace marlevo::bundle {

namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::uint16_t kECHVersion = 0xfe0d;

std::string_view trimmed(std::string_view s) {
  auto b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kWhite) - b + 1);
}

bool isWhite(char c) { return kWhite.find(c) != std::string_view::npos; }

// One block's body, from after the begin marker to before the end marker:
// the rest of the begin line, then Base64 lines; no header lines.
bool validBody(std::string_view body) {
  auto eol = body.find('\n');
  if (eol == std::string_view::npos) return false;
  if (body.substr(0, eol).find_first_not_of(" \t\r") != std::string_view::npos) return false;
  std::string b64;
  for (char c : body.substr(eol + 1)) {
    if (c == ':') return false;  // a header
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    b64.push_back(c);
  }
  auto der = base64Decode(b64);
  return der && !der->empty() && tls::Certificate::fromDER(*der).has_value();
}

std::uint16_t be16(std::span<const std::uint8_t> b) { return std::uint16_t(b[0] << 8 | b[1]); }

}  // namespace

Result<Members> checkedObject(std::string_view data, std::span<const std::string_view> allowed) {
  if (data.empty()) return fail(errs::profile());
  auto members = rawMembers(data);
  if (!members) return fail(errs::profile());
  Members out;
  std::vector<std::string_view> seen;
  for (const RawMember& m : *members) {
    if (std::find(allowed.begin(), allowed.end(), m.key) == allowed.end()) return fail(errs::profile());
    if (std::find(seen.begin(), seen.end(), m.key) != seen.end()) return fail(errs::profile());
    seen.push_back(m.key);
    if (m.value != "null") out.emplace(m.key, m.value);
  }
  return out;
}

bool validPEM(std::string_view text) {
  std::string_view rest = trimmed(text);
  if (rest.empty()) return false;
  while (!rest.empty()) {
    if (!rest.starts_with(kBegin)) return false;
    // The end marker opens a line of its own.
    auto end = rest.find(kEnd);
    if (end == std::string_view::npos || rest[end - 1] != '\n') return false;
    std::string_view block = rest.substr(0, end + kEnd.size());
    if (block.find("-----BEGIN") != block.rfind("-----BEGIN")) return false;
    // The end line ends where the text or a white space begins.
    rest.remove_prefix(block.size());
    if (!rest.empty() && !isWhite(rest.front())) return false;
    if (!validBody(block.substr(kBegin.size(), end - kBegin.size()))) return false;
    rest = trimmed(rest);
  }
  return true;
}

bool framedECHConfigs(std::span<const std::uint8_t> list) {
  if (list.size() < 6 || be16(list) != list.size() - 2) return false;
  auto rest = list.subspan(2);
  bool nonEmpty = false;
  while (!rest.empty()) {
    if (rest.size() < 4) return false;
    std::uint16_t version = be16(rest), length = be16(rest.subspan(2));
    rest = rest.subspan(4);
    if (rest.size() < length) return false;
    if (length == 0 && version == kECHVersion) return false;
    nonEmpty = nonEmpty || length > 0;
    rest = rest.subspan(length);
  }
  return nonEmpty;
}

}  // namespace marlevo::bundle
