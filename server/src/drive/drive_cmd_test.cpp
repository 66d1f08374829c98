#include "server/src/drive/drive_cmd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/src/setup/setup_test_util.hpp"
#include "server/src/storage/jbof/fsck.hpp"
#include "server/src/storage/jbof/registry.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::main_linux {
namespace {

namespace jb = vantu::storage::jbof;
namespace jt = vantu::storage::jbof::testing;
using testing::error_text;

constexpr std::uint64_t kImage = 64ull << 20;

jb::Superblock superblock_at(const std::string& path, std::uint64_t off = 0) {
  auto b = jt::read_file_bytes(path, off, 4096);
  auto sb = jb::Superblock::decode(b.data(), b.size());
  EXPECT_TRUE(sb) << path;
  return sb ? *sb : jb::Superblock{};
}

void write_sb(const std::string& path, std::uint64_t off, const jb::Superblock& sb) {
  const auto bytes = sb.encode();
  jt::write_file_bytes(path, off, bytes.data(), bytes.size());
}

void zero(const std::string& path, std::uint64_t off, std::size_t len) {
  std::vector<std::uint8_t> z(len, 0);
  jt::write_file_bytes(path, off, z.data(), z.size());
}

// One flipped byte in the key tree's root page.
void corrupt_tree_page(const std::string& path, const jb::Superblock& sb) {
  const std::uint8_t b = 0x99;
  jt::write_file_bytes(path, sb.key_tree_offset() + 4096 + 40, &b, 1);
}

// A three-drive set made by `setup` on image files.
struct SetFixture {
  SetFixture() {
    for (int i = 0; i < 3; ++i) drives.push_back(dir.image(fmt::format("d{}.img", i), kImage));
    auto r = testing::run_setup(drives);
    EXPECT_TRUE(r.status) << error_text(r.status);
  }
  jt::TempDir dir;
  std::vector<std::string> drives;
};

vantu::Status reset(const std::string& path, std::optional<std::string> peer = std::nullopt,
                    std::optional<std::uint32_t> position = std::nullopt, bool secure = false) {
  drive::Reset r;
  r.path = path;
  if (peer) r.peer = *peer;
  r.position = position;
  r.secure = secure;
  return reset_drive(r);
}

struct Captured {
  vantu::Status status;
  std::string out;
};

Captured capture(const std::variant<drive::Verify, drive::Fsck, drive::Health>& cmd) {
  ::testing::internal::CaptureStdout();
  auto s = std::visit(
      [](const auto& c) -> vantu::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, drive::Verify>) return print_fsck_report(c.path.string(), false, !c.quick, c.json);
        if constexpr (std::is_same_v<T, drive::Fsck>) return print_fsck_report(c.path.string(), c.repair, !c.quick, c.json);
        if constexpr (std::is_same_v<T, drive::Health>) return print_health(c);
      },
      cmd);
  return {std::move(s), ::testing::internal::GetCapturedStdout()};
}

TEST(DriveReset, InPlaceFromEitherCopyAndRefusals) {
  SetFixture set;
  const std::string d2 = set.drives[2];
  const auto before = superblock_at(d2);
  zero(d2, 0, 4096);  // primary gone: the mirror still names the drive
  ASSERT_TRUE(reset(d2, std::nullopt, std::nullopt, true));
  const auto after = superblock_at(d2);
  EXPECT_EQ(after.device_id, 2u);
  EXPECT_EQ(after.num_devices, 3u);
  EXPECT_EQ(after.set_id, before.set_id);
  EXPECT_EQ(after.block_size, before.block_size);

  const std::string blank = set.dir.image("blank.img", kImage);
  const std::string missing = set.dir.file("missing.img");
  struct Case {
    std::string path;
    std::optional<std::string> peer;
    std::optional<std::uint32_t> position;
    std::string want;
  };
  const Case cases[] = {
      {missing, std::nullopt, std::nullopt, fmt::format("Error: drive does not exist: {}\n", missing)},
      {d2, set.drives[0], 1,
       fmt::format("Error: {} already belongs to a set; --peer and --position are only for a blank replacement drive\n", d2)},
      {blank, std::nullopt, std::nullopt,
       fmt::format("Error: {} has no valid superblock. To initialize it as a replacement in an existing set, add --peer "
                   "<a drive of that set> --position <its index in storage.drives>\n",
                   blank)},
      {blank, set.drives[2], 3, "Error: position 3 is outside the peer's set of 3 drives\n"},
      {blank, set.drives[2], 2, "Error: position 2 is the peer's own; give the replacement's position\n"},
      {blank, set.dir.image("blank2.img", kImage), 0, fmt::format("Error: peer {} has no valid superblock\n", set.dir.file("blank2.img"))},
      {blank, missing, 0, fmt::format("Error: failed to open peer {}\n\nCaused by:\n    ", missing)},
  };
  const auto blank_hash = jt::file_hash(blank);
  for (const auto& c : cases) {
    const std::string got = error_text(reset(c.path, c.peer, c.position));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(jt::file_hash(blank), blank_hash);

  // A blank replacement takes the identity of its position.
  ASSERT_TRUE(reset(blank, set.drives[2], 1));
  const auto joined = superblock_at(blank);
  EXPECT_EQ(joined.device_id, 1u);
  EXPECT_EQ(joined.num_devices, 3u);
  EXPECT_EQ(joined.set_id, before.set_id);
  auto drive = jb::DriveHandle::open(blank);
  ASSERT_TRUE(drive);
  auto report = jb::check_drive(*drive, false, true);
  ASSERT_TRUE(report);
  // Formatted and never opened: not marked clean, with an empty journal.
  ASSERT_EQ(report->findings.size(), 1u);
  EXPECT_EQ(report->findings[0].code, jb::FindingCode::JOURNAL_REPLAYED);
  EXPECT_EQ(report->journal_pending, 0u);
}

// A secure reset promises that no stored byte survives: when the zero-fill of the slots cannot be
// written (here the file system under a sparse drive file runs out of space), the reset fails.
TEST(DriveReset, SecureResetFailsWhenTheZeroFillFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a file system image";
  if (::access("/sbin/mkfs.ext4", X_OK) != 0 && ::access("/usr/sbin/mkfs.ext4", X_OK) != 0) GTEST_SKIP() << "needs mkfs.ext4";
  jt::TempDir dir;
  const std::string fs_image = dir.image("small-fs.img", 24ull << 20);
  ASSERT_EQ(std::system(fmt::format("mkfs.ext4 -q -F '{}' >/dev/null 2>&1", fs_image).c_str()), 0);
  const std::string mnt = dir.file("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  // Loop devices are taken under the lock the other tests' losetup calls hold.
  if (std::system(fmt::format("flock /tmp/vantu-test-losetup.lock mount -o loop '{}' '{}' 2>/dev/null", fs_image, mnt).c_str()) != 0)
    GTEST_SKIP() << "cannot mount a file system image (no loop devices?)";
  struct Unmount {
    std::string at;
    ~Unmount() { (void)std::system(fmt::format("umount '{}'", at).c_str()); }
  } unmount{mnt};
  // A drive file larger than the file system under it: only what was written takes space.
  const std::string drive = mnt + "/drive.img";
  {
    const int fd = ::open(drive.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kImage)), 0);
    ::close(fd);
  }
  auto made = testing::run_setup({drive});
  ASSERT_TRUE(made.status) << error_text(made.status);
  // A reset that rewrites only the metadata fits.
  ASSERT_TRUE(reset(drive)) << error_text(reset(drive));
  const vantu::Status secure = reset(drive, std::nullopt, std::nullopt, true);
  ASSERT_FALSE(secure) << "a secure reset reported success without zeroing the slots";
  EXPECT_NE(error_text(secure).find("No space left on device"), std::string::npos) << error_text(secure);
}

TEST(DriveReset, NewerReleaseIsRefusedUntouched) {
  SetFixture set;
  const std::string d1 = set.drives[1];
  jb::Superblock sb = superblock_at(d1);
  sb.version = jb::kLayoutVersion + 1;
  sb.seal();
  write_sb(d1, jb::mirror_offset(kImage), sb);  // the mirror alone is newer; the primary would do
  const auto hash = jt::file_hash(d1);
  const std::string want = fmt::format("Error: {} was written by a newer release (layout version {}); leaving it untouched\n",
                                       d1, jb::kLayoutVersion + 1);
  EXPECT_EQ(error_text(reset(d1)), want);
  EXPECT_EQ(error_text(reset(d1, set.drives[0], 1)), want);
  EXPECT_EQ(jt::file_hash(d1), hash);
  // As a peer, too.
  const std::string blank = set.dir.image("blank.img", kImage);
  EXPECT_EQ(error_text(reset(blank, d1, 0)),
            fmt::format("Error: {} was written by a newer release (layout version {}); leaving it untouched\n", d1,
                        jb::kLayoutVersion + 1));
}

TEST(DriveCheck, VerifyRepairAndJson) {
  SetFixture set;
  const std::string d0 = set.drives[0];
  const auto sb = superblock_at(d0);
  corrupt_tree_page(d0, sb);

  auto verify = capture(drive::Verify{d0, false, false});
  EXPECT_EQ(error_text(verify.status),
            fmt::format("Error: {}: integrity errors remain (run with --repair to fix)\n", d0));
  EXPECT_NE(verify.out.find("  [ERROR] KEY_BTREE_PAGE_CORRUPT: "), std::string::npos) << verify.out;
  EXPECT_TRUE(verify.out.ends_with("\n✗ errors remain — run `vantu drive fsck <path> --repair` to fix\n")) << verify.out;

  auto json = capture(drive::Fsck{d0, false, true, true});
  EXPECT_FALSE(json.status);
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "device_id", "num_devices", "block_size", "total_slots",
                                            "clean_shutdown", "btree_pages_scanned", "corrupt_btree_pages",
                                            "entries_total", "journal_pending", "data_scan_performed",
                                            "data_blocks_verified", "data_blocks_unverifiable", "data_checksum_failures",
                                            "leaked_slots", "missing_bitmap_bits", "duplicate_slots",
                                            "out_of_range_entries", "repaired", "findings"}));
  EXPECT_EQ(doc["path"], d0);
  EXPECT_FALSE(doc["data_scan_performed"].get<bool>());
  EXPECT_EQ(doc["findings"][0]["code"], "KEY_BTREE_PAGE_CORRUPT");
  EXPECT_EQ(doc["findings"][0]["severity"], "error");

  auto repair = capture(drive::Fsck{d0, true, false, false});
  ASSERT_TRUE(repair.status) << error_text(repair.status) << repair.out;
  EXPECT_NE(repair.out.find(" [repaired]\n"), std::string::npos);
  EXPECT_TRUE(repair.out.ends_with("\n✓ repairs applied\n")) << repair.out;

  auto clean = capture(drive::Verify{d0, true, true});
  ASSERT_TRUE(clean.status) << error_text(clean.status);
  auto cdoc = nlohmann::ordered_json::parse(clean.out);
  EXPECT_TRUE(cdoc["findings"].empty());
  EXPECT_NE(clean.out.find("\"findings\": []"), std::string::npos);
  auto text = capture(drive::Verify{d0, true, false});
  EXPECT_NE(text.out.find("Data blocks:    scan skipped (--quick)\n"), std::string::npos);
  EXPECT_EQ(text.out.find("Findings:"), std::string::npos);
  EXPECT_TRUE(text.out.ends_with("\n✓ clean — no issues found\n"));

  // A drive another process holds is refused before the check runs: --repair would write under
  // it, and a read-only check would read metadata its holder has not written yet.
  corrupt_tree_page(d0, sb);
  const auto hash = jt::file_hash(d0);
  const std::vector<std::pair<std::string, std::variant<drive::Verify, drive::Fsck, drive::Health>>> checks = {
      {"fsck --repair", drive::Fsck{d0, true, false, false}},
      {"verify", drive::Verify{d0, true, false}},
      {"fsck", drive::Fsck{d0, false, true, true}},
      {"health", drive::Health{d0, false}},
  };
  for (bool mapped : {false, true}) {
    testing::Holder holder(d0, mapped);
    for (const auto& [name, check] : checks) {
      auto held = capture(check);
      EXPECT_NE(error_text(held.status).find(fmt::format("Error: {} is in use by process {}", d0, holder.pid())),
                std::string::npos)
          << name << ": " << error_text(held.status);
      EXPECT_TRUE(held.out.empty()) << name;
    }
  }
  {
    // The lock a running server keeps on a drive file, even where no process scan could see it.
    const int fd = ::open(d0.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    for (const auto& [name, check] : checks) {
      auto locked = capture(check);
      EXPECT_NE(error_text(locked.status).find(fmt::format("Error: {} is in use", d0)), std::string::npos)
          << name << ": " << error_text(locked.status);
      EXPECT_TRUE(locked.out.empty()) << name;
    }
    ::close(fd);
  }
  EXPECT_EQ(jt::file_hash(d0), hash);
  // Once nobody holds it, the read-only check runs.
  EXPECT_NE(capture(drive::Verify{d0, true, false}).out.find("KEY_BTREE_PAGE_CORRUPT"), std::string::npos);
}

// The verdict, by what the findings and the repair left.
TEST(DriveCheck, VerdictLines) {
  using jb::FindingCode;
  using jb::Severity;
  auto finding = [](FindingCode c, Severity s, bool repaired) { return jb::Finding{"m", c, repaired, s}; };
  struct Case {
    std::vector<jb::Finding> findings;
    bool repaired;
    std::string tail;  // what follows the last finding line, or "" when the report has no verdict
  };
  const std::string remain_hint =
      "errors remain: the ERROR findings above without [repaired] were not fixed by the repair\n";
  const Case cases[] = {
      {{}, false, "\n✓ clean — no issues found\n"},
      {{finding(FindingCode::LEAKED_SLOTS, Severity::Warning, false)}, false, ""},
      {{finding(FindingCode::DUP_SLOT, Severity::Error, false)}, false,
       "\n✗ errors remain — run `vantu drive fsck <path> --repair` to fix\n"},
      {{finding(FindingCode::DUP_SLOT, Severity::Error, true)}, true, "\n✓ repairs applied\n"},
      // The report says repairs were applied: that is the verdict, and a hint line says what stayed.
      {{finding(FindingCode::DUP_SLOT, Severity::Error, true), finding(FindingCode::DATA_CORRUPT, Severity::Error, false)},
       true, "\n✓ repairs applied\n" + remain_hint},
      {{finding(FindingCode::DATA_CORRUPT, Severity::Error, false)}, true, "\n✓ repairs applied\n" + remain_hint},
      // Without a repair in the report an unrepaired error gets the same verdict, --repair given or not.
      {{finding(FindingCode::DATA_CORRUPT, Severity::Error, false)}, false,
       "\n✗ errors remain — run `vantu drive fsck <path> --repair` to fix\n"},
  };
  for (const auto& c : cases) {
    jb::FsckReport r;
    r.path = "/dev/x";
    r.findings = c.findings;
    r.repaired = c.repaired;
    const std::string text = render_fsck_text(r);
    const std::string last_finding = c.findings.empty()            ? "Bitmap:         0 leaked, 0 missing bits\n"
                                     : c.findings.back().repaired ? " m [repaired]\n"
                                                                  : " m\n";
    EXPECT_TRUE(text.ends_with(last_finding + c.tail)) << text;
  }
  jb::FsckReport r;
  r.journal_pending = 4;
  r.duplicate_slots = 1;
  r.findings = {finding(FindingCode::DUP_SLOT, Severity::Error, true)};
  const std::string text = render_fsck_text(r);
  EXPECT_NE(text.find("Journal:        4 entries replayed\n"), std::string::npos);
  EXPECT_NE(text.find("Slot errors:    1 duplicate, 0 out-of-range\n"), std::string::npos);
  EXPECT_NE(text.find("\nFindings:\n  [ERROR] DUP_SLOT: m [repaired]\n"), std::string::npos);
}

TEST(DriveHealth, TextJsonAndRefusals) {
  SetFixture set;
  const std::string d1 = set.drives[1];
  auto text = capture(drive::Health{d1, false});
  ASSERT_TRUE(text.status) << error_text(text.status);
  const auto sb = superblock_at(d1);
  EXPECT_EQ(text.out, fmt::format("Drive:          {}\n"
                                  "Model:          unknown\n"
                                  "Device:         id=1 of 3 drives\n"
                                  "Capacity:       {} B\n"
                                  "Block size:     4194304 B\n"
                                  "Slots:          0 / {} used (0%)\n"
                                  "Clean shutdown: {}\n"
                                  "Failures:       none recorded\n",
                                  d1, kImage, sb.total_slots, sb.clean_shutdown() ? "yes" : "no"));

  // A registry with entries, and bitmap copies that cannot be trusted.
  jb::FailureRegistry reg;
  reg.entries = {{1, 3, 100, 200, true}, {2, 1, 50, 50, false}};
  jb::Superblock s = sb;
  reg.encode_into(s);
  s.seal();
  write_sb(d1, 0, s);
  zero(d1, s.bitmap_copy_offset(0), 4096);
  auto t2 = capture(drive::Health{d1, false});
  ASSERT_TRUE(t2.status) << error_text(t2.status);
  EXPECT_NE(t2.out.find(fmt::format("Slots:          {} total, used unknown (bitmap copies not trusted; the next open "
                                    "rebuilds them)\n",
                                    sb.total_slots)),
            std::string::npos);
  EXPECT_NE(t2.out.find("Failures:\n  device 1 — 3 failures, last at 200 [BLACKLISTED]\n  device 2 — 1 failures, last at 50\n"),
            std::string::npos);
  auto j = capture(drive::Health{d1, true});
  ASSERT_TRUE(j.status);
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_TRUE(doc["allocated_slots"].is_null());
  EXPECT_TRUE(doc["fill_pct"].is_null());
  EXPECT_EQ(doc["failure_registry"][0],
            nlohmann::json({{"blacklisted", true}, {"device_id", 1}, {"failure_count", 3}, {"first_failed_at", 100},
                            {"last_failed_at", 200}}));
  EXPECT_EQ(doc["path"], d1);
  EXPECT_EQ(doc["num_devices"], 3);
  EXPECT_TRUE(j.out.starts_with("{\n  \"allocated_slots\": null,\n"));

  const std::string blank = set.dir.image("blank.img", kImage);
  EXPECT_NE(error_text(capture(drive::Health{blank, false}).status).find(fmt::format("Error: no valid superblock on {}\n", blank)),
            std::string::npos);
  const std::string speck = set.dir.image("speck.img", 1000);
  EXPECT_NE(error_text(capture(drive::Health{speck, false}).status)
                .find(fmt::format("Error: failed to read superblock from {}\n\nCaused by:\n    out of bounds", speck)),
            std::string::npos);
}

}  // namespace
}  // namespace vantu::main_linux
