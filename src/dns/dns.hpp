// DNS messages in wire format (RFC 1035, EDNS0 from RFC 6891): a parser that
// checks a whole message once and then reads it in place, and a builder that
// writes one into the caller's buffer. Neither allocates; a Name keeps its
// labels in a fixed array.
//
// Reading. Message::parse checks every byte before it hands out a view:
//   - names: labels of 1 to 63 bytes, at most 255 bytes a name on the wire
//     once decompressed; a compression pointer must point backwards, below
//     the labels read since the last jump and never into the header, and a
//     name follows at most 127 of them (so loops cannot exist and decoding
//     one name takes a bounded number of steps);
//   - every section holds the count its header gives, nothing follows the last
//     record, and a message is at most 65535 bytes;
//   - RDATA of A, AAAA, NS, CNAME, PTR, MX, SOA, SVCB, HTTPS and OPT must match
//     its type and fill its length exactly (names inside NS, CNAME, PTR, MX,
//     SOA, SVCB and HTTPS may be compressed on read); any other type is kept
//     as opaque bytes;
//   - at most one OPT record, only in the additional section, owned by the
//     root; its options must fill its data exactly.
// After parse, iterating the sections and the typed accessors cannot fail.
//
// Writing. Builder writes the header, the questions and the three record
// sections in that order. Owner names and the names inside NS, CNAME, PTR, MX
// and SOA data are compressed against the names written before, byte for byte
// (so case is kept as given); SVCB and HTTPS targets never are (RFC 9460). A
// record that would pass the size limit turns the message into the header and
// questions with TC set, plus the OPT record without its options when the
// message has one (RFC 6891 section 7); records added after that are dropped.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace marlevo::dns {

// ---- Sizes, types, codes ----------------------------------------------------------------

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // wire bytes, the root's zero included
// The longest text form of a name (four labels holding 250 bytes, each one
// escaped as \DDD, and three dots).
inline constexpr std::size_t kMaxNameText = 1003;
// The UDP payload every DNS peer accepts, and the least an EDNS0 size may mean.
inline constexpr std::size_t kMinUDPPayload = 512;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNS = 2;
inline constexpr std::uint16_t kTypeCNAME = 5;
inline constexpr std::uint16_t kTypeSOA = 6;
inline constexpr std::uint16_t kTypePTR = 12;
inline constexpr std::uint16_t kTypeMX = 15;
inline constexpr std::uint16_t kTypeTXT = 16;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint16_t kTypeOPT = 41;
inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;
inline constexpr std::uint16_t kTypeANY = 255;

inline constexpr std::uint16_t kClassIN = 1;

inline constexpr std::uint8_t kOpcodeQuery = 0;

inline constexpr std::uint16_t kRcodeNoError = 0;
inline constexpr std::uint16_t kRcodeFormErr = 1;
inline constexpr std::uint16_t kRcodeServFail = 2;
inline constexpr std::uint16_t kRcodeNXDomain = 3;
inline constexpr std::uint16_t kRcodeNotImp = 4;
inline constexpr std::uint16_t kRcodeRefused = 5;

// ---- Errors -----------------------------------------------------------------------------

namespace errs {
// "malformed DNS message"; every parse error below wraps it ("malformed DNS message: ...").
const Error& malformed();
const Error& tooLong();               // "...: longer than 65535 bytes"
const Error& truncatedHeader();       // "...: truncated header"
const Error& truncatedName();         // "...: truncated name"
const Error& badLabelType();          // "...: bad label type"
const Error& nameTooLong();           // "...: name too long"
const Error& pointerIntoHeader();     // "...: compression pointer into the header"
const Error& pointerLoop();           // "...: compression pointer loop"
const Error& forwardPointer();        // "...: forward compression pointer"
const Error& tooManyPointers();       // "...: too many compression pointers"
const Error& questionCount();         // "...: question count beyond the message"
const Error& answerCount();           // "...: answer count beyond the message"
const Error& authorityCount();        // "...: authority count beyond the message"
const Error& additionalCount();       // "...: additional count beyond the message"
const Error& truncatedQuestion();     // "...: truncated question"
const Error& truncatedRecord();       // "...: truncated record"
const Error& truncatedRecordData();   // "...: record data beyond the message"
const Error& trailingBytes();         // "...: trailing bytes after the last record"
const Error& optOutsideAdditional();  // "...: OPT record outside the additional section"
const Error& optTwice();              // "...: more than one OPT record"
const Error& optOwner();              // "...: OPT record owner is not the root"
// "...: bad A record data", "...: bad CNAME record data" and so on for every
// type with a checked layout; any other type gives malformed() itself.
const Error& badRecordData(std::uint16_t type);

// "invalid DNS name"; the text-form errors wrap it ("invalid DNS name: ...").
const Error& invalidName();
const Error& emptyName();        // "...: empty name"
const Error& emptyLabel();       // "...: empty label"
const Error& labelTooLong();     // "...: label too long"
const Error& nameTextTooLong();  // "...: name too long"
const Error& badEscape();        // "...: bad escape"

// Builder errors.
const Error& bufferTooSmall();  // "DNS message buffer too small"
const Error& sectionOrder();    // "DNS sections written out of order"
const Error& extendedRcode();   // "extended response code without an OPT record"
}  // namespace errs

// ---- Names ------------------------------------------------------------------------------

// A domain name in uncompressed wire form: length-prefixed labels ending in
// the root's zero byte. Always valid; the default is the root.
class Name {
 public:
  Name() { bytes_[0] = 0; }
  // Copies move the name's own bytes only, in 16-byte steps, not the whole array.
  Name(const Name& o) : len_(o.len_) { copyFrom(o); }
  Name& operator=(const Name& o) {
    if (this != &o) {
      len_ = o.len_;
      copyFrom(o);
    }
    return *this;
  }

  // Text form: labels separated by dots, an optional final dot, "." for the
  // root. A backslash escapes the next character, or gives a byte as three
  // decimal digits (\DDD), so that any label can be written.
  static Result<Name> parse(std::string_view text);

  std::span<const std::uint8_t> wire() const { return {bytes_.data(), len_}; }
  bool isRoot() const { return len_ == 1; }
  std::size_t labelCount() const;

  // Text form without the final dot ("." for the root). Bytes outside
  // printable ASCII, and the dot and backslash inside a label, are escaped
  // as \DDD, \. and \\, so the text parses back to the same name and a label
  // can never pass for two.
  std::string text() const;
  // The same into `out`, without allocating.
  using TextBuffer = std::array<char, kMaxNameText>;
  std::string_view textInto(TextBuffer& out) const;

  // ASCII letters folded to lower case (RFC 4343); other bytes unchanged.
  Name lower() const;
  // Equal when the names differ at most in ASCII case.
  bool equalFold(const Name& other) const;
  // Byte-exact.
  friend bool operator==(const Name& a, const Name& b) {
    return a.len_ == b.len_ && std::equal(a.bytes_.begin(), a.bytes_.begin() + a.len_, b.bytes_.begin());
  }

 private:
  friend struct NameAccess;
  void copyFrom(const Name& o) {
    for (std::size_t i = 0; i < len_; i += 16) std::memcpy(bytes_.data() + i, o.bytes_.data() + i, 16);
  }
  // Only the first len_ bytes mean anything; one spare byte lets copies run
  // in whole 16-byte steps.
  std::array<std::uint8_t, kMaxName + 1> bytes_;
  std::uint8_t len_ = 1;
};

// ---- Message parts ----------------------------------------------------------------------

enum class Section : std::uint8_t { question, answer, authority, additional };

struct Header {
  std::uint16_t id = 0;
  bool response = false;            // QR
  std::uint8_t opcode = 0;          // 4 bits
  bool authoritative = false;       // AA
  bool truncated = false;           // TC
  bool recursionDesired = false;    // RD
  bool recursionAvailable = false;  // RA
  bool zero = false;                // Z, the reserved bit, kept as read
  bool authenticData = false;       // AD
  bool checkingDisabled = false;    // CD
  // 12 bits: the header's 4 and, when the message has an OPT record, the 8 of
  // its extended RCODE above them. Without an OPT record at most 15.
  std::uint16_t rcode = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;

  friend bool operator==(const Question&, const Question&) = default;
};

// EDNS0, the OPT record's fields (its extended RCODE lives in Header::rcode).
struct Edns {
  std::uint16_t udpSize = 0;  // the OPT record's class: the largest UDP payload the sender takes
  std::uint8_t version = 0;
  bool dnssecOK = false;    // DO
  std::uint16_t flags = 0;  // the other 15 flag bits, kept as read
  // The options as on the wire (code, length, data, ...); see EdnsOptions.
  std::span<const std::uint8_t> options = {};
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::span<const std::uint8_t> data = {};
};

// Iterates the options of a checked OPT record (Edns::options).
class EdnsOptions {
 public:
  explicit EdnsOptions(std::span<const std::uint8_t> options) : rest_(options) {}
  struct End {};
  class Iterator {
   public:
    explicit Iterator(std::span<const std::uint8_t> rest) : rest_(rest) { step(); }
    const EdnsOption& operator*() const { return cur_; }
    const EdnsOption* operator->() const { return &cur_; }
    Iterator& operator++() {
      step();
      return *this;
    }
    bool operator==(End) const { return done_; }

   private:
    void step();
    std::span<const std::uint8_t> rest_;
    EdnsOption cur_;
    bool done_ = false;
  };
  Iterator begin() const { return Iterator(rest_); }
  End end() const { return {}; }

 private:
  std::span<const std::uint8_t> rest_;
};

struct Soa {
  Name mname, rname;
  std::uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};

struct Mx {
  std::uint16_t preference = 0;
  Name exchange;
};

// SVCB and HTTPS (RFC 9460); the parameters stay as on the wire.
struct Svcb {
  std::uint16_t priority = 0;
  Name target;
  std::span<const std::uint8_t> params = {};
};

// One resource record. `data` is its RDATA as on the wire; names inside it
// may be compressed, which is why a record read from a message keeps that
// message and the typed accessors decode against it.
class Record {
 public:
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::span<const std::uint8_t> data = {};

  Record() = default;
  // A record whose data stands alone (no compression pointers leave it).
  Record(Name n, std::uint16_t t, std::uint16_t c, std::uint32_t ttlSeconds, std::span<const std::uint8_t> rdata)
      : name(n), type(t), klass(c), ttl(ttlSeconds), data(rdata), message_(rdata) {}

  // A (IPv4) or AAAA (IPv6) of the right length; nullopt otherwise.
  std::optional<IPAddr> address() const;
  // The name a CNAME, NS or PTR record holds, an MX record's exchange, an
  // SVCB or HTTPS record's target.
  std::optional<Name> target() const;
  std::optional<Mx> mx() const;
  std::optional<Soa> soa() const;
  std::optional<Svcb> svcb() const;  // SVCB or HTTPS
  // OPT: the EDNS0 fields (without the extended RCODE, see Header::rcode).
  std::optional<Edns> edns() const;

  // The same record with another TTL.
  Record withTTL(std::uint32_t seconds) const {
    Record r = *this;
    r.ttl = seconds;
    return r;
  }

 private:
  friend class Message;
  friend struct RecordAccess;
  std::span<const std::uint8_t> message_;
};

// ---- Reading ----------------------------------------------------------------------------

// A checked message, read in place: it refers to the bytes it was parsed
// from, which must outlive it and stay unchanged.
class Message {
 public:
  static Result<Message> parse(std::span<const std::uint8_t> wire);

  const Header& header() const { return header_; }
  std::span<const std::uint8_t> wire() const { return wire_; }
  std::uint16_t count(Section s) const { return counts_[static_cast<int>(s)]; }
  // The first question; an empty root question when there is none.
  const Question& question() const { return first_; }
  // EDNS0 from the OPT record, when there is one.
  const std::optional<Edns>& edns() const { return edns_; }
  // The length of the header and the question section.
  std::size_t questionEnd() const { return starts_[1]; }

  struct End {};
  class Questions {
   public:
    class Iterator {
     public:
      Iterator(std::span<const std::uint8_t> wire, std::size_t pos, std::uint16_t left);
      const Question& operator*() const { return cur_; }
      const Question* operator->() const { return &cur_; }
      Iterator& operator++();
      bool operator==(End) const { return done_; }

     private:
      std::span<const std::uint8_t> wire_;
      std::size_t pos_;
      std::uint16_t left_;
      bool done_ = false;
      Question cur_;
    };
    Iterator begin() const { return Iterator(wire_, pos_, count_); }
    End end() const { return {}; }

   private:
    friend class Message;
    std::span<const std::uint8_t> wire_;
    std::size_t pos_ = 0;
    std::uint16_t count_ = 0;
  };

  class Records {
   public:
    class Iterator {
     public:
      Iterator(std::span<const std::uint8_t> wire, std::size_t pos, std::uint16_t left);
      const Record& operator*() const { return cur_; }
      const Record* operator->() const { return &cur_; }
      Iterator& operator++();
      bool operator==(End) const { return done_; }

     private:
      std::span<const std::uint8_t> wire_;
      std::size_t pos_;
      std::uint16_t left_;
      bool done_ = false;
      Record cur_;
    };
    Iterator begin() const { return Iterator(wire_, pos_, count_); }
    End end() const { return {}; }

   private:
    friend class Message;
    std::span<const std::uint8_t> wire_;
    std::size_t pos_ = 0;
    std::uint16_t count_ = 0;
  };

  Questions questions() const;
  // The records of one section (none for Section::question).
  Records records(Section s) const;
  Records answers() const { return records(Section::answer); }
  Records authorities() const { return records(Section::authority); }
  Records additionals() const { return records(Section::additional); }

 private:
  std::span<const std::uint8_t> wire_;
  Header header_;
  std::array<std::uint16_t, 4> counts_{};
  std::array<std::size_t, 4> starts_{};  // where each section begins
  Question first_;
  std::optional<Edns> edns_;
};

// The largest UDP response a query allows: 512 without EDNS0, otherwise its
// announced size clamped to 512..ceiling.
std::size_t UDPPayloadLimit(const Message& query, std::size_t ceiling);

// ---- Writing ----------------------------------------------------------------------------

class Builder {
 public:
  // Writes into `out`, never beyond `limit` bytes (nor out.size() or 65535).
  // A buffer too small for the header fails every later call.
  Builder(std::span<std::uint8_t> out, const Header& header, std::size_t limit = kMaxMessage);

  // Questions first: a question after a record fails with errs::sectionOrder(),
  // one that passes the limit with errs::bufferTooSmall().
  Status addQuestion(const Question& q);

  // Records in section order (answer, authority, additional); out of order
  // fails with errs::sectionOrder(). A record that passes the limit truncates
  // the message (see above) and is not an error.
  //
  // A record as read from a message (or made with the Record constructor);
  // its names are decoded and written anew. Data that does not match a
  // checked type fails with errs::badRecordData(type). An OPT record goes to
  // addEDNS with its fields.
  Status addRecord(Section s, const Record& rr);
  // Opaque data written as it is: for types whose data hold no compressible names.
  Status addRaw(Section s, const Name& name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                std::span<const std::uint8_t> rdata);
  // A for IPv4, AAAA for IPv6, class IN; an invalid address fails with badRecordData(kTypeA).
  Status addAddress(Section s, const Name& name, std::uint32_t ttl, const IPAddr& addr);
  Status addCNAME(Section s, const Name& name, std::uint32_t ttl, const Name& target);
  Status addSOA(Section s, const Name& name, std::uint32_t ttl, const Soa& soa);
  // The OPT record, in the additional section; a second one fails with errs::optTwice().
  Status addEDNS(const Edns& edns);

  // True once a record has been dropped for the limit.
  bool truncated() const { return truncated_; }
  // Writes the counts and returns the message's length. A header RCODE above
  // 15 without an OPT record fails with errs::extendedRcode().
  Result<std::size_t> finish();

 private:
  struct Mark {
    std::size_t pos;
    std::size_t entries;
  };
  // Starts a record of section `s`: order checks; false when it is dropped.
  Result<bool> open(Section s);
  Status writeName(const Name& n, bool compress);
  Status writeOwner(const Name& name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl);
  struct Decoded {
    std::optional<Name> target;
    std::optional<Mx> mx;
    std::optional<Soa> soa;
    std::optional<Svcb> svcb;
  };
  Status writeRecord(const Record& rr, const Decoded& d);
  Status writeOpt(const Edns& edns, bool withOptions);
  // Keeps a record started at `m` when it fitted; otherwise truncates.
  Status close(Section s, const Mark& m, const Status& wrote);
  bool put(std::span<const std::uint8_t> bytes);
  bool put16(std::uint16_t v);
  bool put32(std::uint32_t v);
  void truncate();

  std::span<std::uint8_t> out_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  Header header_;
  Error broken_;
  Section section_ = Section::question;
  std::array<std::uint16_t, 4> counts_{};
  std::size_t questionEnd_ = kHeaderSize;
  bool truncated_ = false;
  bool haveOpt_ = false;
  Edns opt_;
  // Where earlier names and their suffixes lie (all below 0x4000), with the
  // uncompressed length of each suffix.
  struct Entry {
    std::uint16_t offset;
    std::uint16_t length;
  };
  static constexpr std::size_t kMaxEntries = 128;
  std::array<Entry, kMaxEntries> entries_;
  std::size_t entryCount_ = 0;
};

// A whole message written anew: its header, questions and records in order,
// names compressed, truncated at `limit` like any built message. `out` must
// not overlap the bytes `m` was parsed from.
Result<std::size_t> Encode(const Message& m, std::span<std::uint8_t> out, std::size_t limit = kMaxMessage);

// Fits `m` into `limit` bytes (the UDP rule for a reply passed on as it came):
// a longer message becomes its header with TC set, its questions and its OPT
// record without options; a shorter one is copied as it is. `out` may be the
// very bytes `m` was parsed from (then `m` must not be read afterwards).
// Returns the length; errs::bufferTooSmall() when even the cut message does
// not fit.
Result<std::size_t> Truncate(const Message& m, std::span<std::uint8_t> out, std::size_t limit);

}  // namespace marlevo::dns
