#include "autoselect/eligible.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <unicase.h>
#include <unictype.h>
#include <unistr.h>

#include "carrier/protocol.hpp"
#include "config/managed.hpp"
#include "http/headers.hpp"

namespace marlevo::autoselect {

namespace {

// Regional indicators F and R.
constexpr std::string_view kFrenchFlag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";

// The words, as folded code points.
const std::array<std::u32string, 6>& countryWords() {
  static const std::array<std::u32string, 6> words{U"fr",      U"france",  U"франция",
                                                   U"франции", U"францию", U"французский"};
  return words;
}

bool uuidShape(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Letters of one case class compare equal: the lower case of the upper case
// joins the forms simple case folding joins (ſ and s, K and the Kelvin sign).
ucs4_t fold(ucs4_t c) { return uc_tolower(uc_toupper(c)); }

bool isLetter(ucs4_t c) { return uc_is_general_category_withtable(c, UC_CATEGORY_MASK_L); }

}  // namespace

std::string lowerID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool namesFrance(std::string_view name) {
  if (name.find(kFrenchFlag) != std::string_view::npos) return true;
  // A word can only match a whole run of letters: the filter asks for a
  // non-letter or an end on both sides of it.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  std::u32string run;
  auto runMatches = [&] {
    for (const auto& w : countryWords()) {
      if (run == w) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < name.size();) {
    ucs4_t c = 0;
    int n = u8_mbtouc(&c, bytes + i, name.size() - i);
    i += std::size_t(n > 0 ? n : 1);
    if (isLetter(c)) {
      run.push_back(char32_t(fold(c)));
      continue;
    }
    if (runMatches()) return true;
    run.clear();
  }
  return runMatches();
}

bool Eligible(std::string_view id, std::string_view name) {
  std::string lower = lowerID(id);
  if (lower == kZeroID || lower == kExcludedCandidateID || !uuidShape(lower)) return false;
  return !namesFrance(name);
}

bool acceptableEndpoint(const IPAddr& address) {
  IPAddr a = address.unmap();
  return a.isGlobalUnicast() && !a.isPrivate() && a.zone().empty() && !kSharedAddressSpace.contains(a) &&
         a != kExcludedExitAddress;
}

bool Allowed(std::string_view id, std::string_view name, const client::Options& options) {
  if (!Eligible(id, name)) return false;
  if (options.dialAddress == config::legacyManagedEndpoint().endpoint) return false;
  auto dial = AddrPort::parse(options.dialAddress);
  if (!dial || dial->port() == 0 || !acceptableEndpoint(dial->addr())) return false;
  auto origin = carrier::parseOrigin(options.origin);
  if (!origin) return false;
  std::string_view host = origin->host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (auto ip = IPAddr::parse(host)) return acceptableEndpoint(*ip);
  return !host.empty() && !http::equalFold(host, "localhost");
}

}  // namespace marlevo::autoselect
