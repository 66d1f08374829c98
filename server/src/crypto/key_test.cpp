#include "server/src/crypto/key.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/src/log.hpp"
#include "server/src/crypto/aead.hpp"
#include "server/src/crypto/context.hpp"

namespace vantu::crypto {
namespace {

std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> range(int from, int to) {
  std::vector<std::uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

std::string hexstr(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(CryptoKey, HkdfRfc5869Vectors) {
  struct Case {
    std::vector<std::uint8_t> salt, ikm, info;
    std::string okm;
  };
  const std::vector<Case> cases = {
      {range(0, 13), std::vector<std::uint8_t>(22, 0x0b), range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x60, 0xb0), range(0, 0x50), range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, std::vector<std::uint8_t>(22, 0x0b), {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::uint8_t> out(cases[i].okm.size() / 2);
    key::hkdf_sha256(cases[i].salt, cases[i].ikm, cases[i].info, out);
    EXPECT_EQ(hexstr(out), cases[i].okm) << "RFC 5869 case " << i + 1;
  }
}

TEST(CryptoKey, AesGcmNistVector) {
  // GCM specification test case 16 (AES-256, 96-bit IV, with AAD).
  const auto k = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const auto iv = unhex("cafebabefacedbaddecaf888");
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  const std::string ct_hex =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
      "bcc9f662";
  const std::string tag_hex = "76fc6ece0f4e1768cddf8853bb2d551b";

  std::span<const std::uint8_t, 32> key(k.data(), 32);
  std::span<const std::uint8_t, 12> nonce(iv.data(), 12);
  std::vector<std::uint8_t> ct(pt.size());
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(aead::seal(key, nonce, aad, pt, ct, tag));
  EXPECT_EQ(hexstr(ct), ct_hex);
  EXPECT_EQ(hexstr(tag), tag_hex);

  std::vector<std::uint8_t> back(ct.size());
  ASSERT_TRUE(aead::open(key, nonce, aad, ct, tag, back));
  EXPECT_EQ(back, pt);

  // A flipped tag bit or AAD byte fails and leaves zeros, not the decrypted bytes.
  auto bad_tag = tag;
  bad_tag[0] ^= 1;
  std::vector<std::uint8_t> out(ct.size(), 0xAA);
  EXPECT_EQ(aead::open(key, nonce, aad, ct, bad_tag, out).error(), aead::AeadError::Authentication);
  EXPECT_EQ(out, std::vector<std::uint8_t>(ct.size(), 0));
  auto bad_aad = aad;
  bad_aad.back() ^= 0x80;
  EXPECT_FALSE(aead::open(key, nonce, bad_aad, ct, tag, out));
}

TEST(CryptoKey, ParseAcceptsEitherCase) {
  auto lower = parse_master_key_hex(kKeyHex).value();
  std::string upper = kKeyHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto up = parse_master_key_hex(upper).value();
  EXPECT_EQ(hexstr(lower.bytes()), kKeyHex);
  EXPECT_TRUE(std::equal(up.bytes().begin(), up.bytes().end(), lower.bytes().begin()));
}

TEST(CryptoKey, ParseErrors) {
  const std::string len_msg = "crypto.master_key_hex must be exactly 64 hex characters (32 bytes), got ";
  const std::string non_hex = "crypto.master_key_hex contains non-hex character";
  const std::string non_utf8 = "crypto.master_key_hex contains non-UTF-8";
  auto with_at = [](std::size_t pos, std::string_view piece) {
    std::string s = kKeyHex;
    s.replace(pos, piece.size(), piece);
    return s;
  };
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "crypto.master_key_hex is required when crypto is enabled"},
      {kKeyHex.substr(0, 63), len_msg + "63"},
      {kKeyHex + "0", len_msg + "65"},
      {"", len_msg + "0"},
      {with_at(0, "+f"), non_hex},
      {with_at(30, "+f"), non_hex},
      {with_at(62, "+f"), non_hex},
      {with_at(10, "-1"), non_hex},
      {with_at(20, "0x"), non_hex},
      // "é" (C3 A9) fills pair 5 on its own: valid text, not hex.
      {with_at(10, "\xC3\xA9"), non_hex},
      // "é" straddles pairs 5 and 6: neither pair is valid UTF-8 alone.
      {with_at(11, "\xC3\xA9"), non_utf8},
      // A three-byte character cut by the pair boundary.
      {with_at(4, "\xE2\x82\xAC") .substr(0, 64), non_utf8},
  };
  for (const Case& c : cases) {
    auto r = parse_master_key_hex(c.text);
    ASSERT_FALSE(r) << (c.text ? *c.text : "<none>");
    EXPECT_EQ(r.error().message(), c.want) << (c.text ? *c.text : "<none>");
  }
  // The first faulty pair decides.
  std::string both = with_at(2, "\xC3");
  both[4] = '+';
  EXPECT_EQ(parse_master_key_hex(both).error().message(), non_utf8);
}

TEST(CryptoKey, EnvironmentOverride) {
  const std::string env_err =
      "VANTU_MASTER_KEY is set but empty or not valid text; set it to the master key or unset it";
  std::optional<std::string> cfg = "from-file";
  ASSERT_TRUE(master_key_from_env(cfg, std::nullopt));
  EXPECT_EQ(cfg, "from-file");

  ASSERT_TRUE(master_key_from_env(cfg, "  " + kKeyHex + " \n"));
  EXPECT_EQ(cfg, kKeyHex);
  EXPECT_TRUE(parse_master_key_hex(cfg));

  std::optional<std::string> none;
  ASSERT_TRUE(master_key_from_env(none, kKeyHex));
  EXPECT_EQ(none, kKeyHex);

  for (const std::string& bad : {std::string(" \t\n "), std::string(), std::string("ab\xFF" "cd")}) {
    std::optional<std::string> c = "keep";
    auto r = master_key_from_env(c, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), env_err);
    EXPECT_EQ(c, "keep");
  }

  // The process-environment form reads the real variable.
  ::setenv(key::kMasterKeyEnv, ("\n" + kKeyHex + "  ").c_str(), 1);
  std::optional<std::string> from_proc;
  EXPECT_TRUE(master_key_from_env(from_proc));
  ::unsetenv(key::kMasterKeyEnv);
  EXPECT_EQ(from_proc, kKeyHex);
}

TEST(CryptoKey, KeyCheckValueIsFixedAndKeyDependent) {
  auto k = parse_master_key_hex(kKeyHex).value();
  // Computed independently of this code: HMAC-SHA256(key, "vantu-key-check")[:16].
  EXPECT_EQ(hexstr(key_check_value(k)), "da450f8e70733d9240709a87b9591066");
  auto other = k;
  other.mutable_bytes()[31] ^= 1;
  EXPECT_NE(key_check_value(other), key_check_value(k));
}

TEST(CryptoKey, BlockKeysPerBlockId) {
  auto k = parse_master_key_hex(kKeyHex).value();
  EXPECT_EQ(hexstr(derive_block_key(k.bytes(), 7).bytes),
            "0b726a1f4b05384d38b8de816bb7a2ae1b0210101510c0e8623e42f0705701ff");
  EXPECT_EQ(derive_block_key(k.bytes(), 7).bytes, derive_block_key(k.bytes(), 7).bytes);
  EXPECT_NE(derive_block_key(k.bytes(), 7).bytes, derive_block_key(k.bytes(), 8).bytes);
  EXPECT_NE(derive_block_key(k.bytes(), 0).bytes, derive_block_key(k.bytes(), 1ull << 56).bytes);
}

TEST(CryptoKey, KeyMaterialIsWipedOnDestruction) {
  alignas(MasterKey) unsigned char storage[sizeof(MasterKey)];
  auto raw = unhex(kKeyHex);
  auto* k = std::construct_at(reinterpret_cast<MasterKey*>(storage), std::span<const std::uint8_t, 32>(raw.data(), 32));
  const std::uint8_t* bytes = k->bytes().data();
  const std::size_t off = bytes - reinterpret_cast<const std::uint8_t*>(storage);
  std::destroy_at(k);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(storage[off + i], 0) << i;
}

TEST(CryptoKey, ContextLogsSoftwareImplementation) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::replace_for_test(sink);
  auto k = parse_master_key_hex(kKeyHex).value();
  auto ctx = CryptoContext::create(k.bytes(), std::string("mlx5_0"));
  EXPECT_TRUE(std::equal(ctx->master_key().begin(), ctx->master_key().end(), k.bytes().begin()));
  auto recs = sink->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "vantu::crypto::context");
  EXPECT_NE(recs[0].message.find("software AES-256-GCM"), std::string::npos);
  log::replace_for_test(nullptr);
}

TEST(CryptoKey, GeneratedKeyParses) {
  auto a = key::generate_master_key_hex().value();
  auto b = key::generate_master_key_hex().value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(parse_master_key_hex(a));
}

}  // namespace
}  // namespace vantu::crypto
