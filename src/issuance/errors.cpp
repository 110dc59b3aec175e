#include "issuance/errors.hpp"

namespace marlevo::issuance::errs {

MARLEVO_SENTINEL(invalidRequestE, "invalid issuance request")
MARLEVO_SENTINEL(conflictE, "issuance parameters or credential conflict")
MARLEVO_SENTINEL(retiredE, "previously issued credential retired")
MARLEVO_SENTINEL(quotaReachedE, "public issuance quota reached")
MARLEVO_SENTINEL(capacityExhaustedE, "issuance capacity exhausted")
MARLEVO_SENTINEL(recordMissingE, "issuance record missing")
MARLEVO_SENTINEL(malformedRecordE, "invalid or oversized issued peer record")
MARLEVO_SENTINEL(duplicateIDE, "duplicate issued peer ID")
MARLEVO_SENTINEL(duplicateCredentialE, "duplicate issued credential")
MARLEVO_SENTINEL(conflictingUUIDE, "conflicting issued UUID identity")
MARLEVO_SENTINEL(trailingDataE, "unexpected trailing issued peer data")
MARLEVO_SENTINEL(invalidRecordE, "invalid issued peer record")
MARLEVO_SENTINEL(invalidFixedRecordE, "invalid fixed-address issuer record")
MARLEVO_SENTINEL(invalidUUIDRecordE, "invalid v2 subscription credential")
MARLEVO_SENTINEL(invalidOperationRecordE, "invalid v2 enrollment record")
MARLEVO_SENTINEL(unknownKindE, "unknown issued peer record kind")
MARLEVO_SENTINEL(addressCollisionE, "issued address collision")
MARLEVO_SENTINEL(stateMissingE, "issued peer state missing; restore backup")
MARLEVO_SENTINEL(stateLockedE, "issuer state already in use or lock unavailable")
MARLEVO_SENTINEL(quotaLeavesNoCapacityE, "issuer quota must leave capacity for local issuance")
MARLEVO_SENTINEL(reservedIdentityE, "static peer has reserved issuer identity")
MARLEVO_SENTINEL(reservedAddressE, "static peer overlaps a reserved address in the expanded issuance subnet")
MARLEVO_SENTINEL(needsHTTPSOriginE, "issuer needs an HTTPS origin")
MARLEVO_SENTINEL(invalidDialEndpointE, "invalid issuer dial endpoint")
MARLEVO_SENTINEL(originNotCertifiedE, "issuer origin does not match VPN certificate")
MARLEVO_SENTINEL(invalidSubnetOrSocketE, "invalid issuance subnet or socket")

const Error& invalidRequest() { return invalidRequestE(); }
const Error& conflict() { return conflictE(); }
const Error& retired() { return retiredE(); }
const Error& quotaReached() { return quotaReachedE(); }
const Error& capacityExhausted() { return capacityExhaustedE(); }
const Error& recordMissing() { return recordMissingE(); }
const Error& malformedRecord() { return malformedRecordE(); }
const Error& duplicateID() { return duplicateIDE(); }
const Error& duplicateCredential() { return duplicateCredentialE(); }
const Error& conflictingUUID() { return conflictingUUIDE(); }
const Error& trailingData() { return trailingDataE(); }
const Error& invalidRecord() { return invalidRecordE(); }
const Error& invalidFixedRecord() { return invalidFixedRecordE(); }
const Error& invalidUUIDRecord() { return invalidUUIDRecordE(); }
const Error& invalidOperationRecord() { return invalidOperationRecordE(); }
const Error& unknownKind() { return unknownKindE(); }
const Error& addressCollision() { return addressCollisionE(); }
const Error& stateMissing() { return stateMissingE(); }
const Error& stateLocked() { return stateLockedE(); }
const Error& quotaLeavesNoCapacity() { return quotaLeavesNoCapacityE(); }
const Error& reservedIdentity() { return reservedIdentityE(); }
const Error& reservedAddress() { return reservedAddressE(); }
const Error& needsHTTPSOrigin() { return needsHTTPSOriginE(); }
const Error& invalidDialEndpoint() { return invalidDialEndpointE(); }
const Error& originNotCertified() { return originNotCertifiedE(); }
const Error& invalidSubnetOrSocket() { return invalidSubnetOrSocketE(); }

}  // namespace marlevo::issuance::errs
