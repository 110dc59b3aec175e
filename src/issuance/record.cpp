#include "issuance/record.hpp"

#include "carrier/token.hpp"
#include "core/encoding.hpp"
#include "issuance/errors.hpp"
#include "tls/crypto.hpp"

namespace marlevo::issuance {

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::v2UUID:
      return "v2_uuid";
    case Kind::v2Operation:
      return "v2_operation";
    case Kind::fixedAddress:
      break;
  }
  return "";
}

bool IssuedPeer::reservesAddressAt(SystemTime t) const {
  if (kind != Kind::fixedAddress) return false;
  if (activeAt(t)) return true;
  SystemTime ended = revoked && expires ? std::min(*revoked, *expires) : revoked ? *revoked : *expires;
  return t < ended + kAddressHold;
}

std::string issuanceID(std::string_view label, std::string_view token) {
  std::string input;
  input.reserve(label.size() + 1 + token.size());
  input.append(label).push_back(':');
  input.append(token);
  return hexEncode(tls::sha256(input));
}

bool ValidIssuedID(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status validateRecord(std::string_view id, std::string_view kindText, IssuedPeer& r) {
  const SystemTime zero{};
  bool ok = ValidIssuedID(id) && !(r.expires && *r.expires == zero);
  if (r.revoked) {
    ok = ok && *r.revoked != zero && r.token.empty();
  } else {
    ok = ok && carrier::ValidToken(r.token);
  }
  if (!ok) return fail(errs::invalidRecord());

  if (kindText.empty()) {
    if (!r.address.is4()) return fail(errs::invalidFixedRecord());
    r.kind = Kind::fixedAddress;
  } else if (kindText == kindName(Kind::v2UUID)) {
    bool good = !r.address.valid() && !r.isPublic && !r.expires;
    if (!r.revoked) good = good && carrier::ValidUUIDToken(r.token) && id == issuanceID(kUUIDLabel, r.token);
    if (!good) return fail(errs::invalidUUIDRecord());
    r.kind = Kind::v2UUID;
  } else if (kindText == kindName(Kind::v2Operation)) {
    bool good = !r.address.valid() && !(r.isPublic && r.expires);
    if (!r.revoked) good = good && carrier::ValidLegacyToken(r.token);
    if (!good) return fail(errs::invalidOperationRecord());
    r.kind = Kind::v2Operation;
  } else {
    return fail(errs::unknownKind());
  }
  return {};
}

}  // namespace marlevo::issuance
