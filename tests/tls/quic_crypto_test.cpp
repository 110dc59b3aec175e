// QUIC packet protection against the test vectors of RFC 9001 appendix A.
#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "tls/quic_crypto.hpp"

namespace marlevo::tls::quic {
namespace {

Bytes hex(std::string_view s) { return *hexDecode(s); }
std::string hexOf(std::span<const std::uint8_t> b) { return hexEncode(b); }

TEST(QuicCrypto, InitialKeysMatchRfc9001) {
  InitialSecrets s;
  ASSERT_TRUE(initialSecrets(hex("8394c8f03e515708"), s));
  EXPECT_EQ(hexOf(s.client), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(hexOf(s.server), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  struct Case {
    std::span<const std::uint8_t> secret;
    const char* key;
    const char* iv;
    const char* hp;
  };
  for (const Case& c : {Case{s.client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
                             "9f50449e04a0e810283a1e9933adedd2"},
                        Case{s.server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
                             "c206b8d9b9f0f37644430b490eeaa314"}}) {
    PacketKeys k;
    ASSERT_TRUE(derivePacketKeys(initialSuite(), c.secret, k));
    EXPECT_EQ(hexOf({k.key.data(), 16}), c.key);
    EXPECT_EQ(hexOf(k.iv), c.iv);
    EXPECT_EQ(hexOf({k.hp.data(), 16}), c.hp);
  }
}

TEST(QuicCrypto, ChaChaPacketAndKeyUpdateMatchRfc9001) {
  // Appendix A.5: a short-header packet protected with ChaCha20-Poly1305.
  const Suite* suite = suiteOf(0x1303);
  ASSERT_NE(suite, nullptr);
  Bytes secret = hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
  PacketKeys k;
  ASSERT_TRUE(derivePacketKeys(*suite, secret, k));
  EXPECT_EQ(hexOf(k.key), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(hexOf(k.iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(hexOf(k.hp), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  Bytes next(32);
  ASSERT_TRUE(nextSecret(*suite, secret, next));
  EXPECT_EQ(hexOf(next), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

  // Packet number 654360564: nonce = iv xor pn.
  Bytes nonce(k.iv.begin(), k.iv.end());
  const std::uint8_t pn[] = {0x27, 0x00, 0xbf, 0xf4};  // 654360564
  for (int i = 0; i < 4; ++i) nonce[8 + i] ^= pn[i];
  Bytes header = hex("4200bff4");
  Bytes plain = {0x01};
  auto aead = PacketAead::make(suite->cipher, k.key);
  ASSERT_TRUE(aead);
  Bytes sealed(plain.size() + suite->tagLen);
  ASSERT_TRUE((*aead)->seal(sealed.data(), plain, nonce, header));
  EXPECT_EQ(hexOf(sealed), "655e5cd55c41f69080575d7999c25a5bfb");
  Bytes opened(1);
  EXPECT_TRUE((*aead)->open(opened.data(), sealed, nonce, header));
  EXPECT_EQ(opened, plain);
  sealed[3] ^= 1;
  EXPECT_FALSE((*aead)->open(opened.data(), sealed, nonce, header));

  auto mask = HeaderMask::make(suite->cipher, k.hp);
  ASSERT_TRUE(mask);
  std::uint8_t out[16];
  Bytes sample = hex("5e5cd55c41f69080575d7999c25a5bfb");
  ASSERT_TRUE((*mask)->mask(out, sample.data()));
  EXPECT_EQ(hexOf({out, 5}), "aefefe7d03");
}

TEST(QuicCrypto, AesHeaderMaskMatchesRfc9001) {
  // Appendix A.2: the client Initial's sample and mask.
  auto mask = HeaderMask::make(Cipher::aes128gcm, hex("9f50449e04a0e810283a1e9933adedd2"));
  ASSERT_TRUE(mask);
  std::uint8_t out[16];
  Bytes sample = hex("d1b1c98dd7689fb8ec11d242b123dc9b");
  ASSERT_TRUE((*mask)->mask(out, sample.data()));
  EXPECT_EQ(hexOf({out, 5}), "437b9aec36");
  EXPECT_FALSE(HeaderMask::make(Cipher::aes128gcm, Bytes(15)));
  EXPECT_FALSE(PacketAead::make(Cipher::aes256gcm, Bytes(16)));
  EXPECT_EQ(suiteOf(0x1304), nullptr);  // CCM has no QUIC header protection here
}

}  // namespace
}  // namespace marlevo::tls::quic
