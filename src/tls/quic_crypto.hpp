// QUIC packet protection and the QUIC side of TLS 1.3 (RFC 9001) over
// BoringSSL: initial secrets, key derivation, key update, the packet AEADs
// and header-protection masks, and the bridge from BoringSSL's QUIC method to
// a transport. The transport (src/quic) owns packets and connections; every
// cryptographic operation it needs is here, so it never calls BoringSSL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/base.h>

#include "core/error.hpp"

namespace marlevo::tls::quic {

enum class Level : std::uint8_t { initial, early, handshake, application };

enum class Cipher : std::uint8_t { aes128gcm, aes256gcm, chacha20poly1305 };

// What a TLS 1.3 cipher suite means for packet protection.
struct Suite {
  Cipher cipher = Cipher::aes128gcm;
  std::size_t keyLen = 16;     // AEAD key and header-protection key
  std::size_t ivLen = 12;      // AEAD nonce
  std::size_t secretLen = 32;  // hash length of the suite
  std::size_t tagLen = 16;
  // Limits of RFC 9001 section 6.6 for this AEAD.
  std::uint64_t maxEncryption = 0;
  std::uint64_t maxDecryptionFailure = 0;
};

// AES-128-GCM with SHA-256: the suite of Initial packets and of Retry tags.
const Suite& initialSuite();
// The suite of a negotiated TLS cipher (IANA value, e.g. 0x1301); null for
// one QUIC cannot use.
const Suite* suiteOf(std::uint16_t cipherSuite);

inline constexpr std::size_t kMaxSecret = 48;
inline constexpr std::size_t kMaxKey = 32;
inline constexpr std::size_t kIvLen = 12;

struct PacketKeys {
  std::array<std::uint8_t, kMaxKey> key{};
  std::array<std::uint8_t, kIvLen> iv{};
  std::array<std::uint8_t, kMaxKey> hp{};
};

// "quic key", "quic iv" and (when `withHp`) "quic hp" from a traffic secret.
Status derivePacketKeys(const Suite& suite, std::span<const std::uint8_t> secret, PacketKeys& out, bool withHp = true);

// The client and server Initial secrets of QUIC v1 for the client's first
// destination connection ID (32 bytes each).
struct InitialSecrets {
  std::array<std::uint8_t, 32> client{};
  std::array<std::uint8_t, 32> server{};
};
Status initialSecrets(std::span<const std::uint8_t> clientDcid, InitialSecrets& out);

// The next 1-RTT secret ("quic ku"); out.size() == current.size().
Status nextSecret(const Suite& suite, std::span<const std::uint8_t> current, std::span<std::uint8_t> out);

// An AEAD bound to one key. seal writes ciphertext and tag (plaintext.size()
// + tagLen bytes); open writes the plaintext (ciphertext.size() - tagLen
// bytes); both allow out to alias the input. No allocation per packet.
class PacketAead {
 public:
  static Result<std::unique_ptr<PacketAead>> make(Cipher cipher, std::span<const std::uint8_t> key);
  ~PacketAead();
  bool seal(std::uint8_t* out, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad) const;
  bool open(std::uint8_t* out, std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad) const;

 private:
  struct Impl;
  explicit PacketAead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The header-protection mask generator of one key: AES-ECB of the sample,
// or ChaCha20 keyed by it (RFC 9001 section 5.4).
class HeaderMask {
 public:
  static Result<std::unique_ptr<HeaderMask>> make(Cipher cipher, std::span<const std::uint8_t> key);
  ~HeaderMask();
  // Writes 16 bytes to `out` (of which QUIC uses 5) from a 16-byte sample.
  bool mask(std::uint8_t* out, const std::uint8_t* sample) const;

 private:
  struct Impl;
  explicit HeaderMask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The key and nonce of the Retry integrity tag of QUIC v1 (RFC 9001 5.8).
std::span<const std::uint8_t> retryKeyV1();
std::span<const std::uint8_t> retryNonceV1();

// What BoringSSL tells the transport during a QUIC handshake. Each returns
// false to fail the handshake.
class QuicHandler {
 public:
  virtual ~QuicHandler() = default;
  // A traffic secret for `level` became known; `cipherSuite` is the IANA
  // value of the negotiated suite.
  virtual bool onSecret(Level level, bool write, std::uint16_t cipherSuite, std::span<const std::uint8_t> secret) = 0;
  // Handshake bytes to send in CRYPTO frames at `level`.
  virtual bool onHandshakeData(Level level, std::span<const std::uint8_t> data) = 0;
  // A fatal alert to send (in CONNECTION_CLOSE as 0x100 + alert).
  virtual bool onAlert(Level level, std::uint8_t alert) = 0;
};

// Turns an SSL of this module (ServerContext/ClientContext::newSession) into
// a QUIC one: installs the QUIC method with `handler` (which must outlive the
// handshake) and our transport parameters.
Status attachQuic(SSL* ssl, QuicHandler* handler, std::span<const std::uint8_t> transportParams);
// Detaches the handler; BoringSSL calls nothing on it afterwards.
void detachQuic(SSL* ssl);

// Hands received CRYPTO data to TLS and drives the handshake or, once it is
// complete, processes post-handshake messages. Returns true once the
// handshake has completed (including tls::finishHandshake's checks); a
// failure is the classified handshake error (tls::lastHandshakeError).
Result<bool> provideQuicData(SSL* ssl, Level level, std::span<const std::uint8_t> data);
// Starts a client handshake (produces the ClientHello through the handler).
Status startQuicHandshake(SSL* ssl);

// The peer's encoded transport parameters (empty before they arrive).
std::span<const std::uint8_t> peerTransportParams(const SSL* ssl);

}  // namespace marlevo::tls::quic
