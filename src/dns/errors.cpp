// Every error text of the codec. Each is made once, so that refusing a
// malformed message allocates nothing.
#include "dns/dns.hpp"

namespace marlevo::dns::errs {

const Error& malformed() {
  static const Error e = Error::make("malformed DNS message");
  return e;
}

#define MARLEVO_DNS_MALFORMED(name, detail)           \
  const Error& name() {                               \
    static const Error e = wrap(malformed(), detail); \
    return e;                                         \
  }
MARLEVO_DNS_MALFORMED(tooLong, "longer than 65535 bytes")
MARLEVO_DNS_MALFORMED(truncatedHeader, "truncated header")
MARLEVO_DNS_MALFORMED(truncatedName, "truncated name")
MARLEVO_DNS_MALFORMED(badLabelType, "bad label type")
MARLEVO_DNS_MALFORMED(nameTooLong, "name too long")
MARLEVO_DNS_MALFORMED(pointerIntoHeader, "compression pointer into the header")
MARLEVO_DNS_MALFORMED(pointerLoop, "compression pointer loop")
MARLEVO_DNS_MALFORMED(forwardPointer, "forward compression pointer")
MARLEVO_DNS_MALFORMED(tooManyPointers, "too many compression pointers")
MARLEVO_DNS_MALFORMED(questionCount, "question count beyond the message")
MARLEVO_DNS_MALFORMED(answerCount, "answer count beyond the message")
MARLEVO_DNS_MALFORMED(authorityCount, "authority count beyond the message")
MARLEVO_DNS_MALFORMED(additionalCount, "additional count beyond the message")
MARLEVO_DNS_MALFORMED(truncatedQuestion, "truncated question")
MARLEVO_DNS_MALFORMED(truncatedRecord, "truncated record")
MARLEVO_DNS_MALFORMED(truncatedRecordData, "record data beyond the message")
MARLEVO_DNS_MALFORMED(trailingBytes, "trailing bytes after the last record")
MARLEVO_DNS_MALFORMED(optOutsideAdditional, "OPT record outside the additional section")
MARLEVO_DNS_MALFORMED(optTwice, "more than one OPT record")
MARLEVO_DNS_MALFORMED(optOwner, "OPT record owner is not the root")
MARLEVO_DNS_MALFORMED(badA, "bad A record data")
MARLEVO_DNS_MALFORMED(badNS, "bad NS record data")
MARLEVO_DNS_MALFORMED(badCNAME, "bad CNAME record data")
MARLEVO_DNS_MALFORMED(badSOA, "bad SOA record data")
MARLEVO_DNS_MALFORMED(badPTR, "bad PTR record data")
MARLEVO_DNS_MALFORMED(badMX, "bad MX record data")
MARLEVO_DNS_MALFORMED(badAAAA, "bad AAAA record data")
MARLEVO_DNS_MALFORMED(badOPT, "bad OPT record data")
MARLEVO_DNS_MALFORMED(badSVCB, "bad SVCB record data")
MARLEVO_DNS_MALFORMED(badHTTPS, "bad HTTPS record data")
#undef MARLEVO_DNS_MALFORMED

const Error& badRecordData(std::uint16_t type) {
  switch (type) {
    case kTypeA:
      return badA();
    case kTypeNS:
      return badNS();
    case kTypeCNAME:
      return badCNAME();
    case kTypeSOA:
      return badSOA();
    case kTypePTR:
      return badPTR();
    case kTypeMX:
      return badMX();
    case kTypeAAAA:
      return badAAAA();
    case kTypeOPT:
      return badOPT();
    case kTypeSVCB:
      return badSVCB();
    case kTypeHTTPS:
      return badHTTPS();
    default:
      return malformed();
  }
}

const Error& invalidName() {
  static const Error e = Error::make("invalid DNS name");
  return e;
}

#define MARLEVO_DNS_BADNAME(name, detail)               \
  const Error& name() {                                 \
    static const Error e = wrap(invalidName(), detail); \
    return e;                                           \
  }
MARLEVO_DNS_BADNAME(emptyName, "empty name")
MARLEVO_DNS_BADNAME(emptyLabel, "empty label")
MARLEVO_DNS_BADNAME(labelTooLong, "label too long")
MARLEVO_DNS_BADNAME(nameTextTooLong, "name too long")
MARLEVO_DNS_BADNAME(badEscape, "bad escape")
#undef MARLEVO_DNS_BADNAME

const Error& bufferTooSmall() {
  static const Error e = Error::make("DNS message buffer too small");
  return e;
}
const Error& sectionOrder() {
  static const Error e = Error::make("DNS sections written out of order");
  return e;
}
const Error& extendedRcode() {
  static const Error e = Error::make("extended response code without an OPT record");
  return e;
}

}  // namespace marlevo::dns::errs
