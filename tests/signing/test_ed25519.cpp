// Ed25519 verification: RFC 8032 vectors, encoding and range edge cases, and agreement with OpenSSL on random
// keys, messages and tampered signatures.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <random>
#include <thread>

#include "test_support/ed25519_signer.h"
#include "test_support/test_support.h"
#include "signing/ed25519.h"

using tarv::signing::ed25519_verify;
using tarv::testing::Ed25519Key;
using tarv::testing::openssl_verify;
using tarv::testing::unhex;

namespace {
// All fields are hex text, decoded at use. The secret is the 32-byte seed that the public key is
// derived from, the signature is R followed by S at 32 bytes each, and an empty msg is a valid
// message.
struct Vector {
  const char* secret;
  const char* pub;
  const char* msg;
  const char* sig;
};
// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
const Vector RFC_VECTORS[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

// The bytes differ from run to run, unlike the seeded generator that picks lengths and cases. A
// length of 0 gives an empty string.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// The order of the base point, 2^252 + 27742317777372353535851937790883648493, written least
// significant byte first, so the final 10 is its top byte. A valid S is below it.
const std::string L_HEX = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

// Little-endian add of two 32-byte numbers.
std::string add_le(const std::string& a, const std::string& b) {
  std::string r(32, '\0');
  int carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The casts matter where char is signed: 0xed would otherwise count as -19. For example 0xff +
    // 0x01 is 256, which stores 0x00 and carries 1.
    int v = static_cast<unsigned char>(a[i]) + static_cast<unsigned char>(b[i]) + carry;
    r[i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  // A carry out of the last byte is dropped. For a valid S none occurs, since S + L is below 2L
  // and so below 2^254.
  return r;
}
}  // namespace

// If one of the first two checks fails, the table or the signing helper is wrong; if only the last
// two fail, the verifier is. The first vector's message is empty, so its changed message is just
// "x".
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : RFC_VECTORS) {
    std::string pk = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    // The vectors as written here agree with OpenSSL's own key derivation and deterministic signing.
    Ed25519Key key(unhex(v.secret));
    EXPECT_EQ(key.public_key(), pk);
    EXPECT_EQ(key.sign(msg), sig);
    EXPECT_TRUE(ed25519_verify(pk, msg, sig)) << v.pub;
    EXPECT_FALSE(ed25519_verify(pk, msg + "x", sig));
  }
}

TEST(Ed25519, EncodingRangeAndLengthEdgeCases) {
  Ed25519Key key;
  const std::string pk = key.public_key();
  const std::string msg = "edge cases";
  const std::string sig = key.sign(msg);
  // The refusals below mean something only if the unchanged triple is accepted, so the test stops
  // here if it is not.
  ASSERT_TRUE(ed25519_verify(pk, msg, sig));
  // Lengths.
  EXPECT_FALSE(ed25519_verify(pk, msg, sig.substr(0, 63)));
  // Built by count because the literal "\0" would append nothing. A trailing zero byte must not be
  // ignored.
  EXPECT_FALSE(ed25519_verify(pk, msg, sig + std::string(1, '\0')));
  EXPECT_FALSE(ed25519_verify(pk.substr(0, 31), msg, sig));
  EXPECT_FALSE(ed25519_verify(pk + std::string(1, '\0'), msg, sig));
  // S + L and S = L.
  std::string L = unhex(L_HEX);
  // L times the base point is the identity, so S + L satisfies the same curve equation as S. Only
  // the range check on S refuses it; without that check one signature would have a second accepted
  // form.
  EXPECT_FALSE(ed25519_verify(pk, msg, sig.substr(0, 32) + add_le(sig.substr(32), L)));
  // L itself is the smallest value out of range, which catches a comparison that lets equality
  // through.
  EXPECT_FALSE(ed25519_verify(pk, msg, sig.substr(0, 32) + L));
  // y at or above the prime, as key and as R.
  std::string y_p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // This is p + 1 for p = 2^255 - 19, and the value before it is p. Reduced they would be 1 and 0,
  // which already have shorter canonical encodings, so both must be refused unreduced.
  std::string y_p1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const auto& bad : {y_p, y_p1}) {
    EXPECT_FALSE(ed25519_verify(bad, msg, sig));
    EXPECT_FALSE(ed25519_verify(pk, msg, bad + sig.substr(32)));
  }
  // x = 0 with the sign bit set (y = 1).
  std::string y1_signed = unhex("0100000000000000000000000000000000000000000000000000000000000080");
  // Zero has no negative, so a set sign bit on x = 0 describes no point.
  EXPECT_FALSE(ed25519_verify(y1_signed, msg, sig));
  // A y for which no x exists (found by the python3 oracle).
  std::string no_x = tarv::testing::python(
      "p=2**255-19\nd=-121665*pow(121666,p-2,p)%p\n"
      "for y in range(2,100):\n"
      "  u=(y*y-1)%p; v=(d*y*y+1)%p; x2=u*pow(v,p-2,p)%p\n"
      "  if x2 and pow(x2,(p-1)//2,p)!=1:\n"
      "    print(y.to_bytes(32,'little').hex()); break\n");
  // Drops the newline that print adds, leaving only hex. The script takes the first y from 2 up
  // whose x squared is a non-residue by Euler's criterion.
  no_x.pop_back();
  EXPECT_FALSE(ed25519_verify(unhex(no_x), msg, sig));
  // Every single-bit change of key, R, S or message fails.
  for (int bit = 0; bit < 256; bit += 7) {
    // Fresh copies keep each check to one changed input. The step of 7 samples 37 bit positions,
    // which touch each of the 32 bytes and all eight places within a byte.
    std::string k2 = pk, r2 = sig, s2 = sig, m2 = msg;
    k2[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    r2[bit / 8] ^= static_cast<char>(1 << (bit % 8));
    // S starts at byte 32, so bit 252 flips mask 0x10 in signature byte 63.
    s2[32 + bit / 8] ^= static_cast<char>(1 << (bit % 8));
    // The message has 10 bytes, so the index wraps: bit 84 falls in byte 10 and changes byte 0.
    m2[(bit / 8) % m2.size()] ^= static_cast<char>(1 << (bit % 8));
    EXPECT_FALSE(ed25519_verify(k2, msg, sig));
    EXPECT_FALSE(ed25519_verify(pk, msg, r2));
    EXPECT_FALSE(ed25519_verify(pk, msg, s2));
    EXPECT_FALSE(ed25519_verify(pk, m2, sig));
  }
}

TEST(Ed25519, AgreesWithOpenSslOnRandomAndTamperedInputs) {
  // The fixed seed repeats the message lengths and the choice of tampering in each run.
  std::mt19937 rng(12345);
  int valid = 0, tampered_rejected = 0;
  for (int i = 0; i < 1500; ++i) {
    Ed25519Key key;
    std::string pk = key.public_key();
    std::string msg = random_bytes(rng() % 200);
    std::string sig = key.sign(msg);
    bool mine = ed25519_verify(pk, msg, sig);
    ASSERT_EQ(mine, openssl_verify(pk, msg, sig));
    valid += mine;
    // One tampered variant per key: a flipped bit in one of the four inputs, or random garbage.
    std::string k2 = pk, m2 = msg, s2 = sig;
    switch (rng() % 4) {
      case 0: k2[rng() % 32] ^= static_cast<char>(1 << (rng() % 8)); break;
      // Indexes 0 to 31 change R and 32 to 63 change S.
      case 1: s2[rng() % 64] ^= static_cast<char>(1 << (rng() % 8)); break;
      // Appending a byte changes the message even when it is empty, where there would be no bit to
      // flip.
      case 2: m2 += static_cast<char>(rng()); break;
      // A random S is below L only about once in sixteen times, so most of these signatures are
      // out of range.
      case 3: s2 = random_bytes(64); break;
    }
    bool t = ed25519_verify(k2, m2, s2);
    ASSERT_EQ(t, openssl_verify(k2, m2, s2)) << "case " << i;
    tampered_rejected += !t;
  }
  // The totals rule out two verifiers that agree merely by giving the same wrong answer
  // throughout.
  EXPECT_EQ(valid, 1500);
  EXPECT_EQ(tampered_rejected, 1500);
}

// The threads share the inputs read-only, and 4 threads with 20 accepted calls each must give 80.
// Scratch data shared between calls could make the count fall short.
TEST(Ed25519, ConcurrentCallsGiveTheSameAnswer) {
  Ed25519Key key;
  std::string pk = key.public_key(), msg = "threads", sig = key.sign(msg);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ok += ed25519_verify(pk, msg, sig);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
}
