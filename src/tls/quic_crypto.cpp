#include "tls/quic_crypto.hpp"

#include <cstring>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/err.h>
#include <openssl/hkdf.h>
#include <openssl/ssl.h>

#include "tls/errors.hpp"
#include "tls/tls.hpp"

namespace marlevo::tls::quic {

namespace {

const EVP_AEAD* aeadOf(Cipher c) {
  switch (c) {
    case Cipher::aes128gcm:
      return EVP_aead_aes_128_gcm();
    case Cipher::aes256gcm:
      return EVP_aead_aes_256_gcm();
    case Cipher::chacha20poly1305:
      return EVP_aead_chacha20_poly1305();
  }
  return nullptr;
}

const EVP_MD* mdOf(const Suite& s) { return s.secretLen == 48 ? EVP_sha384() : EVP_sha256(); }

constexpr std::uint64_t kGcmMaxEncryption = 1ull << 23;
constexpr std::uint64_t kGcmMaxDecryptionFailure = 1ull << 52;
constexpr std::uint64_t kChaChaMaxEncryption = 1ull << 62;
constexpr std::uint64_t kChaChaMaxDecryptionFailure = 1ull << 36;

const Suite kAes128{Cipher::aes128gcm, 16, 12, 32, 16, kGcmMaxEncryption, kGcmMaxDecryptionFailure};
const Suite kAes256{Cipher::aes256gcm, 32, 12, 48, 16, kGcmMaxEncryption, kGcmMaxDecryptionFailure};
const Suite kChaCha{Cipher::chacha20poly1305, 32, 12, 32, 16, kChaChaMaxEncryption, kChaChaMaxDecryptionFailure};

// HKDF-Expand-Label of TLS 1.3 with an empty context.
bool expandLabel(const EVP_MD* md, std::span<const std::uint8_t> secret, std::string_view label,
                 std::uint8_t* out, std::size_t outLen) {
  std::uint8_t info[2 + 1 + 6 + 32 + 1];
  if (label.size() > 32) return false;
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(outLen >> 8);
  info[n++] = static_cast<std::uint8_t>(outLen);
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  std::memcpy(info + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  return HKDF_expand(out, outLen, md, secret.data(), secret.size(), info, n) == 1;
}

constexpr std::uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::uint8_t kRetryKeyV1[] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                        0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::uint8_t kRetryNonceV1[] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

Level levelOf(ssl_encryption_level_t l) {
  switch (l) {
    case ssl_encryption_initial:
      return Level::initial;
    case ssl_encryption_early_data:
      return Level::early;
    case ssl_encryption_handshake:
      return Level::handshake;
    case ssl_encryption_application:
      break;
  }
  return Level::application;
}

ssl_encryption_level_t sslLevel(Level l) {
  switch (l) {
    case Level::initial:
      return ssl_encryption_initial;
    case Level::early:
      return ssl_encryption_early_data;
    case Level::handshake:
      return ssl_encryption_handshake;
    case Level::application:
      break;
  }
  return ssl_encryption_application;
}

int handlerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

QuicHandler* handlerOf(SSL* ssl) { return static_cast<QuicHandler*>(SSL_get_ex_data(ssl, handlerIndex())); }

int setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
                  std::size_t len) {
  QuicHandler* h = handlerOf(ssl);
  return h && h->onSecret(levelOf(level), false, SSL_CIPHER_get_protocol_id(cipher), {secret, len}) ? 1 : 0;
}

int setWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const std::uint8_t* secret,
                   std::size_t len) {
  QuicHandler* h = handlerOf(ssl);
  return h && h->onSecret(levelOf(level), true, SSL_CIPHER_get_protocol_id(cipher), {secret, len}) ? 1 : 0;
}

int addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const std::uint8_t* data, std::size_t len) {
  QuicHandler* h = handlerOf(ssl);
  return h && h->onHandshakeData(levelOf(level), {data, len}) ? 1 : 0;
}

int flushFlight(SSL*) { return 1; }

int sendAlert(SSL* ssl, ssl_encryption_level_t level, std::uint8_t alert) {
  QuicHandler* h = handlerOf(ssl);
  return h && h->onAlert(levelOf(level), alert) ? 1 : 0;
}

const SSL_QUIC_METHOD kQuicMethod = {setReadSecret, setWriteSecret, addHandshakeData, flushFlight, sendAlert};

// Runs SSL_do_handshake once: true when complete, false when it wants more.
Result<bool> handshakeStep(SSL* ssl) {
  int rv = SSL_do_handshake(ssl);
  if (rv <= 0) {
    int err = SSL_get_error(ssl, rv);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return false;
    Error e = lastHandshakeError(ssl);
    return fail(e ? e : wrap(errs::handshake(), "unexpected handshake state"));
  }
  if (auto s = finishHandshake(ssl); !s) return fail(s.error());
  return true;
}

}  // namespace

const Suite& initialSuite() { return kAes128; }

const Suite* suiteOf(std::uint16_t cipherSuite) {
  switch (cipherSuite) {
    case 0x1301:
      return &kAes128;
    case 0x1302:
      return &kAes256;
    case 0x1303:
      return &kChaCha;
    default:
      return nullptr;
  }
}

Status derivePacketKeys(const Suite& suite, std::span<const std::uint8_t> secret, PacketKeys& out, bool withHp) {
  const EVP_MD* md = mdOf(suite);
  if (!expandLabel(md, secret, "quic key", out.key.data(), suite.keyLen) ||
      !expandLabel(md, secret, "quic iv", out.iv.data(), suite.ivLen) ||
      (withHp && !expandLabel(md, secret, "quic hp", out.hp.data(), suite.keyLen))) {
    return fail("deriving QUIC packet keys failed");
  }
  return {};
}

Status initialSecrets(std::span<const std::uint8_t> clientDcid, InitialSecrets& out) {
  std::uint8_t initial[32];
  std::size_t len = sizeof(initial);
  if (HKDF_extract(initial, &len, EVP_sha256(), clientDcid.data(), clientDcid.size(), kInitialSaltV1,
                   sizeof(kInitialSaltV1)) != 1 ||
      !expandLabel(EVP_sha256(), {initial, len}, "client in", out.client.data(), out.client.size()) ||
      !expandLabel(EVP_sha256(), {initial, len}, "server in", out.server.data(), out.server.size())) {
    return fail("deriving QUIC initial secrets failed");
  }
  return {};
}

Status nextSecret(const Suite& suite, std::span<const std::uint8_t> current, std::span<std::uint8_t> out) {
  if (out.size() != current.size() || !expandLabel(mdOf(suite), current, "quic ku", out.data(), out.size())) {
    return fail("deriving the next QUIC secret failed");
  }
  return {};
}

struct PacketAead::Impl {
  EVP_AEAD_CTX ctx;
};

PacketAead::PacketAead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketAead::~PacketAead() { EVP_AEAD_CTX_cleanup(&impl_->ctx); }

Result<std::unique_ptr<PacketAead>> PacketAead::make(Cipher cipher, std::span<const std::uint8_t> key) {
  auto impl = std::make_unique<Impl>();
  const EVP_AEAD* aead = aeadOf(cipher);
  if (!aead || key.size() != EVP_AEAD_key_length(aead) ||
      EVP_AEAD_CTX_init(&impl->ctx, aead, key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) != 1) {
    ERR_clear_error();
    return fail("invalid QUIC packet key");
  }
  return std::unique_ptr<PacketAead>(new PacketAead(std::move(impl)));
}

bool PacketAead::seal(std::uint8_t* out, std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) const {
  std::size_t outLen = 0;
  std::size_t maxOut = plaintext.size() + EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(&impl_->ctx));
  return EVP_AEAD_CTX_seal(&impl_->ctx, out, &outLen, maxOut, nonce.data(), nonce.size(), plaintext.data(),
                           plaintext.size(), aad.data(), aad.size()) == 1;
}

bool PacketAead::open(std::uint8_t* out, std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> aad) const {
  std::size_t outLen = 0;
  // BoringSSL clears max_out bytes on failure: never more than the plaintext.
  std::size_t overhead = EVP_AEAD_max_overhead(EVP_AEAD_CTX_aead(&impl_->ctx));
  if (ciphertext.size() < overhead) return false;
  if (EVP_AEAD_CTX_open(&impl_->ctx, out, &outLen, ciphertext.size() - overhead, nonce.data(), nonce.size(), ciphertext.data(),
                        ciphertext.size(), aad.data(), aad.size()) != 1) {
    // A packet that fails to open is normal on the network: keep the
    // thread's error queue clean for the next handshake step.
    ERR_clear_error();
    return false;
  }
  return true;
}

struct HeaderMask::Impl {
  Cipher cipher;
  AES_KEY aes;
  std::uint8_t chacha[32];
};

HeaderMask::HeaderMask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeaderMask::~HeaderMask() { OPENSSL_cleanse(impl_.get(), sizeof(Impl)); }

Result<std::unique_ptr<HeaderMask>> HeaderMask::make(Cipher cipher, std::span<const std::uint8_t> key) {
  auto impl = std::make_unique<Impl>();
  impl->cipher = cipher;
  switch (cipher) {
    case Cipher::aes128gcm:
    case Cipher::aes256gcm: {
      unsigned bits = cipher == Cipher::aes128gcm ? 128 : 256;
      if (key.size() * 8 != bits || AES_set_encrypt_key(key.data(), bits, &impl->aes) != 0) {
        return fail("invalid QUIC header protection key");
      }
      break;
    }
    case Cipher::chacha20poly1305:
      if (key.size() != sizeof(impl->chacha)) return fail("invalid QUIC header protection key");
      std::memcpy(impl->chacha, key.data(), key.size());
      break;
  }
  return std::unique_ptr<HeaderMask>(new HeaderMask(std::move(impl)));
}

bool HeaderMask::mask(std::uint8_t* out, const std::uint8_t* sample) const {
  if (impl_->cipher == Cipher::chacha20poly1305) {
    static const std::uint8_t zeros[16] = {};
    std::uint32_t counter = static_cast<std::uint32_t>(sample[0]) | static_cast<std::uint32_t>(sample[1]) << 8 |
                            static_cast<std::uint32_t>(sample[2]) << 16 | static_cast<std::uint32_t>(sample[3]) << 24;
    CRYPTO_chacha_20(out, zeros, sizeof(zeros), impl_->chacha, sample + 4, counter);
  } else {
    AES_ecb_encrypt(sample, out, &impl_->aes, AES_ENCRYPT);
  }
  return true;
}

std::span<const std::uint8_t> retryKeyV1() { return kRetryKeyV1; }
std::span<const std::uint8_t> retryNonceV1() { return kRetryNonceV1; }

Status attachQuic(SSL* ssl, QuicHandler* handler, std::span<const std::uint8_t> transportParams) {
  if (!SSL_set_ex_data(ssl, handlerIndex(), handler) || !SSL_set_quic_method(ssl, &kQuicMethod) ||
      !SSL_set_quic_transport_params(ssl, transportParams.data(), transportParams.size())) {
    ERR_clear_error();
    return fail("setting up QUIC TLS failed");
  }
  return {};
}

void detachQuic(SSL* ssl) { SSL_set_ex_data(ssl, handlerIndex(), nullptr); }

Status startQuicHandshake(SSL* ssl) {
  auto r = handshakeStep(ssl);
  if (!r) return fail(r.error());
  return {};
}

Result<bool> provideQuicData(SSL* ssl, Level level, std::span<const std::uint8_t> data) {
  if (SSL_provide_quic_data(ssl, sslLevel(level), data.data(), data.size()) != 1) {
    Error e = lastHandshakeError(ssl);
    return fail(e ? e : wrap(errs::handshake(), "refused QUIC handshake data"));
  }
  if (SSL_in_init(ssl)) return handshakeStep(ssl);
  if (SSL_process_quic_post_handshake(ssl) != 1) {
    Error e = lastHandshakeError(ssl);
    return fail(e ? e : wrap(errs::handshake(), "bad post-handshake message"));
  }
  return true;
}

std::span<const std::uint8_t> peerTransportParams(const SSL* ssl) {
  const std::uint8_t* p = nullptr;
  std::size_t n = 0;
  SSL_get_peer_quic_transport_params(ssl, &p, &n);
  return {p, n};
}

}  // namespace marlevo::tls::quic
