/*
 * Pins the header page byte by byte, the order in which validate_header rejects a page, and the
 * wording of the errors. Everything runs on pages in memory; the path "s" is just text for the
 * messages. Most tests take a page from fresh_page, change some bytes and validate it. A change
 * meant to reach a check behind the checksum must be followed by reseal, otherwise the page fails
 * as BadHeaderChecksum first.
 */
#include "server/src/storage/file_store_format.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/src/crc32c.hpp"

namespace vantu::storage::filestore {
namespace {

// 544 bytes of slot header plus 1024 of payload; 1568 is 0x0620, which appears as 20 06 in the
// expected bytes.
constexpr std::uint64_t kSlot = 1568;
// Sixteen different bytes, so a shifted or shortened copy of the key check would show.
const KeyCheck kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const KeyCheck kOtherKey = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The 0xAA filling exposes any byte write_header_page fails to set. kKey is passed for plain pages
// too, which lets the tests see that it is not stored there.
std::vector<std::uint8_t> fresh_page(bool encrypted = false) {
  std::vector<std::uint8_t> page(kHeaderSize, 0xAA);
  write_header_page(page, kSlot, 77, encrypted, kKey);
  return page;
}

// The old checksum needs no clearing first, because header_page_checksum counts that field as
// zero.
void reseal(std::vector<std::uint8_t>& page) { store_u32(page.data() + kOffChecksum, header_page_checksum(page)); }

TEST(FileStoreFormat, FreshHeaderBytes) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    auto page = fresh_page(encrypted);
    const std::vector<std::uint8_t> head(page.begin(), page.begin() + 24);
    // Integers are little-endian: the magic 0x4B564653 starts with 53, then come version 4, slot
    // size 0x0620 and slot count 77.
    const std::vector<std::uint8_t> want = {0x53, 0x46, 0x56, 0x4B, 4, 0, 0, 0, 0x20, 0x06, 0, 0,
                                            0,    0,    0,    0,    77, 0, 0, 0, 0,    0,    0, 0};
    EXPECT_EQ(head, want);
    // Covers the unused bytes 24 to 31 and the ro_compat word at 32.
    for (std::size_t i = 24; i < 40; ++i) EXPECT_EQ(page[i], 0) << i;
    const std::vector<std::uint8_t> incompat(page.begin() + 40, page.begin() + 48);
    EXPECT_EQ(incompat, (std::vector<std::uint8_t>{std::uint8_t(encrypted ? 1 : 0), 0, 0, 0, 0, 0, 0, 0}));
    const std::vector<std::uint8_t> key(page.begin() + 52, page.begin() + 68);
    EXPECT_EQ(key, encrypted ? std::vector<std::uint8_t>(kKey.begin(), kKey.end()) : std::vector<std::uint8_t>(16, 0));
    // ASSERT stops at the first wrong byte instead of reporting up to 4028 of them.
    for (std::size_t i = 68; i < kHeaderSize; ++i) ASSERT_EQ(page[i], 0) << i;
    // The stored checksum is the standard CRC-32C of the page with the field zeroed.
    auto zeroed = page;
    store_u32(zeroed.data() + kOffChecksum, 0);
    // One pass over the whole page checks the three-piece calculation in header_page_checksum by a
    // different route.
    EXPECT_EQ(load_u32(page.data() + kOffChecksum), crc32c_software(0, zeroed.data(), zeroed.size()));
    EXPECT_TRUE(validate_header("s", page, kSlot, encrypted, kKey).has_value());
  }
}

// Flips the lowest bit of each byte outside the checksum field. A CRC detects every single-bit
// change, so no flip can pass. Byte 8 belongs to the slot size yet must give BadHeaderChecksum,
// which shows that the checksum is compared before the configuration.
TEST(FileStoreFormat, AnyChangedByteIsCaught) {
  const auto good = fresh_page();
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    if (i >= kOffChecksum && i < kOffChecksum + 4) continue;
    auto page = good;
    page[i] ^= 0x01;
    auto r = validate_header("s", page, kSlot, false, kKey);
    ASSERT_FALSE(r.has_value()) << i;
    // Flipping a version bit raises it above 4.
    const auto want = i < 4   ? FileStoreError::Kind::BadMagic
                      : i < 8 ? FileStoreError::Kind::BadVersion
                              : FileStoreError::Kind::BadHeaderChecksum;
    ASSERT_EQ(r.error().kind, want) << i;
  }
  auto page = good;
  // Not resealed on purpose: the version error must win over the checksum that no longer matches.
  store_u32(page.data() + kOffVersion, 5);
  auto r = validate_header("s", page, kSlot, false, kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "incompatible filestore version on s: file is 5, this build expects 4");
}

TEST(FileStoreFormat, ValidationOutcomes) {
  using Kind = FileStoreError::Kind;
  struct Case {
    const char* name;
    // Applied to a fresh plain page that is already sealed.
    std::function<void(std::vector<std::uint8_t>&)> edit;
    // What the configuration asks for, not what the page says; the page's own state comes from
    // `edit`.
    bool configured_encrypted;
    KeyCheck key;
    std::optional<Kind> error;  // none: valid
    // Empty means the text is not compared.
    std::string message = {};
  };
  // The magic and older-layout cases skip reseal because they are decided before the checksum is
  // compared. Two encrypted cases leave the key check zero: incompat 3 must fail on its unknown
  // bit 2, and the crypto-off case on the missing encryption setting, both before any key is
  // compared.
  const std::vector<Case> cases = {
      {"foreign magic", [](auto& p) { store_u32(p.data(), 0x12345678); }, false, kKey, Kind::BadMagic,
       "invalid header on s: magic 0x12345678"},
      {"older layout, checksum 0", [](auto& p) { store_u32(p.data() + 4, 3); store_u32(p.data() + 48, 0); }, false,
       kKey, std::nullopt},
      {"older layout, checksum set", [](auto& p) { store_u32(p.data() + 4, 3); store_u32(p.data() + 48, 0xAB); },
       false, kKey, Kind::BadHeaderChecksum},
      {"encrypted marker accepted", [](auto& p) { store_u64(p.data() + 40, 1); std::copy(kKey.begin(), kKey.end(), p.begin() + 52); reseal(p); },
       true, kKey, std::nullopt},
      {"unknown incompat bit", [](auto& p) { store_u64(p.data() + 40, 3); reseal(p); }, true, kKey,
       Kind::UnsupportedFeatures,
       "s uses FileStore features this build does not support (unknown incompat 0x2, unknown ro_compat 0x0); the "
       "shard was left untouched, open it with a newer Vantu"},
      {"ro_compat set", [](auto& p) { store_u64(p.data() + 32, 4); reseal(p); }, false, kKey,
       Kind::UnsupportedFeatures,
       "s uses FileStore features this build does not support (unknown incompat 0x0, unknown ro_compat 0x4); the "
       "shard was left untouched, open it with a newer Vantu"},
      {"encrypted shard, crypto off", [](auto& p) { store_u64(p.data() + 40, 1); reseal(p); }, false, kKey,
       Kind::EncryptedShard},
      {"encrypted shard, other key", [](auto& p) { store_u64(p.data() + 40, 1); std::copy(kKey.begin(), kKey.end(), p.begin() + 52); reseal(p); },
       true, kOtherKey, Kind::WrongKey},
      {"plain shard, crypto on", [](auto&) {}, true, kKey, Kind::PlainShard},
      {"slot size differs", [](auto& p) { store_u64(p.data() + 8, 4096); reseal(p); }, false, kKey,
       Kind::BlockSizeMismatch, "block size mismatch on s: file is 4096, config wants 1568"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = fresh_page();
    c.edit(page);
    // Kept to show that validation leaves the page as it was, whether it accepts or refuses it.
    const auto before = page;
    auto r = validate_header("s", page, kSlot, c.configured_encrypted, c.key);
    EXPECT_EQ(page, before);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.error);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  // The table treats any success alike, so this checks that an older page is marked as such and
  // reports the version it was read with.
  auto older = fresh_page();
  store_u32(older.data() + 4, 3);
  store_u32(older.data() + 48, 0);
  auto r = validate_header("s", older, kSlot, false, kKey);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->older);
  EXPECT_EQ(r->version, 3u);
}

TEST(FileStoreFormat, ErrorMessages) {
  // The texts for UnsupportedFeatures and BlockSizeMismatch are pinned in ValidationOutcomes. In
  // the file size case, 4198400 is the 4096-byte header plus one default slot of 4194304 bytes.
  // Block ids print in hex, so 255 becomes 0xff and 16 becomes 0x10, while the magic is padded to
  // eight digits.
  const std::vector<std::pair<FileStoreError, std::string>> cases = {
      {FileStoreError::io("/d/a", 2), "I/O error on /d/a: No such file or directory (os error 2)"},
      {FileStoreError::io_reason("/d/a", "memory map length overflows isize"),
       "I/O error on /d/a: memory map length overflows isize"},
      {FileStoreError::file_too_small("/d/a", 100, 4198400), "file too small: /d/a is 100 bytes, need \u2265 4198400"},
      {FileStoreError::bad_magic("/d/a", 0xAB), "invalid header on /d/a: magic 0x000000AB"},
      {FileStoreError::bad_version("/d/a", 9, 4),
       "incompatible filestore version on /d/a: file is 9, this build expects 4"},
      {FileStoreError::bad_header_checksum("/d/a", 0xDEADBEEF, 0x1),
       "corrupt header on /d/a: checksum 0xDEADBEEF, computed 0x00000001"},
      {FileStoreError::mixed_layout("/d/a"),
       "/d/a holds data in the current layout while another shard is from an older release; refusing to reset the "
       "set"},
      {FileStoreError::encrypted_shard("/d/a"),
       "/d/a was written with encryption at rest, but crypto.enabled is false; enable it with the key the store was "
       "written under, or delete the storage files to start empty. Leaving them untouched"},
      {FileStoreError::plain_shard("/d/a"),
       "crypto.enabled is true, but /d/a was written without encryption at rest; set crypto.enabled to false, or "
       "delete the storage files to start empty. Leaving them untouched"},
      {FileStoreError::wrong_key("/d/a"),
       "crypto.master_key_hex is not the key /d/a was written under; leaving it untouched"},
      {FileStoreError::corrupt_slot("/d/a", 7, 2), "corrupt slot 7 on /d/a: used flag is 2, expected 0 or 1"},
      {FileStoreError::no_space(2, 3), "no free slots across 2 file(s); needed 3"},
      {FileStoreError::block_not_found(255), "block not found: 0xff"},
      {FileStoreError::corrupt_chain(16, "chain position gap at 1: have positions [0, 2]"),
       "corrupt chain for block 0x10: chain position gap at 1: have positions [0, 2]"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

}  // namespace
}  // namespace vantu::storage::filestore
