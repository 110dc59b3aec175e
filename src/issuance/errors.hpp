// The issuer's errors. Callers tell them apart by identity (is()); the API
// maps them to answers, the exit's start-up reports them as they are.
#pragma once

#include "core/error.hpp"

namespace marlevo::issuance::errs {

// Requests.
const Error& invalidRequest();       // "invalid issuance request"
const Error& conflict();             // "issuance parameters or credential conflict"
const Error& retired();              // "previously issued credential retired"
const Error& quotaReached();         // "public issuance quota reached"
const Error& capacityExhausted();    // "issuance capacity exhausted"
const Error& recordMissing();        // "issuance record missing"

// The state file.
const Error& malformedRecord();      // "invalid or oversized issued peer record"
const Error& duplicateID();          // "duplicate issued peer ID"
const Error& duplicateCredential();  // "duplicate issued credential"
const Error& conflictingUUID();      // "conflicting issued UUID identity"
const Error& trailingData();         // "unexpected trailing issued peer data"
const Error& invalidRecord();        // "invalid issued peer record"
const Error& invalidFixedRecord();   // "invalid fixed-address issuer record"
const Error& invalidUUIDRecord();    // "invalid v2 subscription credential"
const Error& invalidOperationRecord();  // "invalid v2 enrollment record"
const Error& unknownKind();          // "unknown issued peer record kind"
const Error& addressCollision();     // "issued address collision"
const Error& stateMissing();         // "issued peer state missing; restore backup"
const Error& stateLocked();          // "issuer state already in use or lock unavailable"

// Settings and the static peers beside them.
const Error& quotaLeavesNoCapacity();  // "issuer quota must leave capacity for local issuance"
const Error& reservedIdentity();       // "static peer has reserved issuer identity"
const Error& reservedAddress();        // "static peer overlaps a reserved address in the expanded issuance subnet"
const Error& needsHTTPSOrigin();       // "issuer needs an HTTPS origin"
const Error& invalidDialEndpoint();    // "invalid issuer dial endpoint"
const Error& originNotCertified();     // "issuer origin does not match VPN certificate"
const Error& invalidSubnetOrSocket();  // "invalid issuance subnet or socket"

}  // namespace marlevo::issuance::errs
