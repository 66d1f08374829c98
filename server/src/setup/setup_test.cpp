#include "server/src/setup/setup.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/src/log.hpp"
#include "server/src/config/config.hpp"
#include "server/src/crypto/key.hpp"
#include "server/src/setup/setup_test_util.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::main_linux {
namespace {

namespace jb = vantu::storage::jbof;
namespace jt = vantu::storage::jbof::testing;
using testing::error_text;
using testing::run_setup;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kImage = 64 * kMiB;
const std::string kAuth = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kMaster = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

std::optional<jb::Superblock> superblock(const std::string& path) {
  auto b = jt::read_file_bytes(path, 0, 4096);
  auto sb = jb::Superblock::decode(b.data(), b.size());
  return sb ? std::optional<jb::Superblock>(*sb) : std::nullopt;
}

config::Config read_back(const std::string& doc) {
  auto c = config::load_text(doc);
  EXPECT_TRUE(c) << (c ? "" : c.error().render());
  return c ? *c : config::Config{};
}

TEST(SetupPieces, SizesMemoryAndTexts) {
  const std::pair<std::uint64_t, std::uint64_t> blocks[] = {
      {0, 4 * kMiB}, {64, 4 * kMiB}, {1023, 4 * kMiB}, {1024, kMiB}, {1536, kMiB}, {3000, 2 * kMiB}, {4096, 4 * kMiB}};
  for (auto [kib, want] : blocks) EXPECT_EQ(setup::block_size_for(kib), want) << kib;

  // The exponent from powers of 1000, unlike the configuration messages' size form.
  const std::pair<std::uint64_t, const char*> human[] = {
      {0, "0 B"},         {999, "999 B"},         {1000, "1.0 KB"},        {1'000'000, "1.0 MB"},
      {kMiB, "1.0 MB"},   {4 * kMiB, "4.2 MB"},   {3'500'000'000'000, "3.5 TB"}};
  for (auto [b, want] : human) EXPECT_EQ(setup::human_size(b), want) << b;

  const double gib = double(1ull << 30);
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> mem[] = {
      {0, 1, 1}, {512 * kMiB, 1, 1}, {std::uint64_t(5.9 * gib), 5, 2}, {std::uint64_t(17.5 * gib), 17, 8}};
  for (auto [bytes, avail, pool] : mem) {
    auto m = setup::suggest_memory(bytes);
    EXPECT_EQ(m.available_gib, avail) << bytes;
    EXPECT_EQ(m.pool_gib, pool) << bytes;
  }
  EXPECT_GT(setup::mem_available_bytes(), 0u);

  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i * 8 + 1);
  EXPECT_EQ(setup::hex32(bytes), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");

  EXPECT_EQ(setup::mixed_state_error({"/d/a", "/d/b", "/d/c"}, {0, 1, 0}),
            "drives are in mixed state (1/3 already initialised). To add the blank drives to the existing set without "
            "erasing the others, initialize each one (--position is its index in storage.drives):\n"
            "  vantu drive reset /d/a --peer /d/b --position 0\n"
            "  vantu drive reset /d/c --peer /d/b --position 2\n"
            "--force instead reformats every drive and erases all stored data.");
}

// The document reads back through the server's reader to the values it was built from, texts
// that look like numbers, booleans or nulls included.
TEST(SetupDocument, ReadsBackUnchanged) {
  setup::DocumentInputs in;
  in.drives = {"/dev/nvme0n1", "1234", "true", "null", "a: b", "~"};
  in.block_size = 4 * kMiB;
  in.rdma = "0";
  in.pool_bytes = 3ull << 30;
  in.auth_key = "1234567890123456789012345678901234567890123456789012345678901234";
  for (bool encrypted : {false, true}) {
    in.crypto = {};
    if (encrypted) {
      in.crypto.enabled = true;
      in.crypto.master_key_hex = "0000000000000000000000000000000000000000000000000000000000000000";
    }
    auto doc = setup::render_document(in);
    ASSERT_TRUE(doc);
    const auto back = read_back(*doc);
    EXPECT_EQ(back, setup::build_config(in));
    EXPECT_EQ(back.network.auth_key, in.auth_key);
    ASSERT_EQ(back.storage.drives.size(), in.drives.size());
    for (std::size_t i = 0; i < in.drives.size(); ++i) EXPECT_EQ(back.storage.drives[i].media, in.drives[i]);
    EXPECT_EQ(back.rdma.devices, std::vector<std::string>{"0"});
    EXPECT_EQ(back.storage.mode, config::StorageMode::Direct);
    EXPECT_EQ(back.storage.block_size, 4 * kMiB);
    EXPECT_EQ(back.memory.max_size, 3ull << 30);
    EXPECT_EQ(back.crypto.enabled, encrypted);
    EXPECT_EQ(back.crypto.master_key_hex, in.crypto.master_key_hex);
    // Six sections in order, explicit nulls, no deprecated single device.
    std::vector<std::string> sections;
    for (std::size_t p = 0; p < doc->size(); p = doc->find('\n', p) + 1)
      if ((*doc)[p] != ' ' && (*doc)[p] != '-') sections.push_back(doc->substr(p, doc->find(':', p) - p));
    EXPECT_EQ(sections, (std::vector<std::string>{"network", "memory", "rdma", "storage", "logging", "crypto"}));
    EXPECT_NE(doc->find("  node_id: null\n"), std::string::npos);
    EXPECT_NE(doc->find("  doca_device: null\n"), std::string::npos);
    EXPECT_EQ(doc->find("  device:"), std::string::npos);
    if (!encrypted) {
      EXPECT_NE(doc->find("crypto:\n  enabled: false\n  master_key_hex: null\n  doca_device: null\n"), std::string::npos);
    }
  }
  in.drives = {std::string("bad\xff")};
  auto bad = setup::render_document(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().render(), "Error: failed to serialize config\n\nCaused by:\n    path contains invalid UTF-8 characters\n");
}

TEST(SetupRun, FormatsPrintsAndRefusesRerunsByTheTable) {
  jt::TempDir dir;
  const std::string a = dir.image("a.img", kImage), b = dir.image("b.img", kImage);
  auto first = run_setup({a, b}, {{"VANTU_AUTH_KEY", "  " + kAuth + "\n"}, {"VANTU_MASTER_KEY", "not a key"}});
  ASSERT_TRUE(first.status) << error_text(first.status);
  EXPECT_EQ(first.err.substr(0, first.err.find("Note:")),
            "Setup complete. Redirect stdout to save config:\n  vantu setup ... > config.yaml\n"
            "  vantu start --config config.yaml\n");
  EXPECT_NE(first.err.find("holds the authentication key in clear"), std::string::npos);
  EXPECT_NE(first.err.find("its mode is now 0600"), std::string::npos);  // a temporary file is a regular file
  ASSERT_TRUE(first.out.ends_with("\n\n"));
  const auto cfg = read_back(first.out);
  EXPECT_EQ(cfg.network.auth_key, kAuth);
  EXPECT_FALSE(cfg.crypto.enabled);  // the master key in the environment is ignored without --encrypt
  EXPECT_EQ(cfg.storage.block_size, 4 * kMiB);
  const auto sa = superblock(a), sbb = superblock(b);
  ASSERT_TRUE(sa && sbb);
  EXPECT_EQ(sa->set_id, sbb->set_id);
  EXPECT_EQ(sa->device_id, 0u);
  EXPECT_EQ(sbb->device_id, 1u);
  EXPECT_EQ(sa->num_devices, 2u);
  EXPECT_FALSE(sa->encrypted());

  // Plain re-run.
  auto plain = run_setup({a, b});
  EXPECT_EQ(error_text(plain.status), fmt::format("Error: drive {} has existing data. Use --force to overwrite.\n", a));
  EXPECT_TRUE(plain.out.empty());

  // Idempotent re-run: a success that writes nothing, needs no key and prints nothing on standard
  // output, whatever the environment holds and in whichever order the drives come.
  const auto ha = jt::file_hash(a), hb = jt::file_hash(b);
  for (const auto& env : std::vector<std::map<std::string, std::string>>{{}, {{"VANTU_AUTH_KEY", "not a key"}}}) {
    for (const auto& order : std::vector<std::vector<std::string>>{{a, b}, {b, a}}) {
      auto again = run_setup(order, env, false, true);
      ASSERT_TRUE(again.status) << error_text(again.status);
      EXPECT_EQ(again.out, "");
    }
  }
  EXPECT_EQ(jt::file_hash(a), ha);
  EXPECT_EQ(jt::file_hash(b), hb);

  // --force reformats as a new set; --force with --idempotent too.
  auto forced = run_setup({a, b}, {}, true);
  ASSERT_TRUE(forced.status) << error_text(forced.status);
  EXPECT_NE(superblock(a)->set_id, sa->set_id);
  EXPECT_EQ(read_back(forced.out).network.auth_key->size(), 64u);  // generated
  EXPECT_TRUE(run_setup({a, b}, {}, true, true).status);
}

TEST(SetupRun, ChecksEveryDriveBeforeDecidingOrWriting) {
  jt::TempDir dir;
  const std::string a = dir.image("a.img", kImage), b = dir.image("b.img", kImage), c = dir.image("c.img", kImage);
  ASSERT_TRUE(run_setup({b}, {}).status);  // b now holds a one-drive set

  // 1 of 3 initialised: mixed state with hints for positions 0 and 2.
  auto mixed = run_setup({a, b, c}, {}, false, true);
  EXPECT_EQ(error_text(mixed.status), "Error: " + setup::mixed_state_error({a, b, c}, {0, 1, 0}) + "\n");

  // Any data counts as holding data, a set of this system's or not: --idempotent leaves a drive of
  // foreign data alone and succeeds, and counts it in the mixed state beside a blank drive.
  const std::string foreign = dir.image("foreign.img", kImage);
  const std::uint8_t junk[100] = {0, 0, 0, 7};
  jt::write_file_bytes(foreign, 0, junk, sizeof junk);
  const auto hf = jt::file_hash(foreign);
  auto left = run_setup({foreign}, {}, false, true);
  ASSERT_TRUE(left.status) << error_text(left.status);
  EXPECT_EQ(left.out, "");
  EXPECT_EQ(jt::file_hash(foreign), hf);
  auto beside = run_setup({a, foreign}, {}, false, true);
  EXPECT_EQ(error_text(beside.status), "Error: " + setup::mixed_state_error({a, foreign}, {0, 1}) + "\n");
  auto plain = run_setup({a, foreign}, {}, false, false);
  EXPECT_EQ(error_text(plain.status),
            fmt::format("Error: drive {} has existing data. Use --force to overwrite.\n", foreign));

  // Data beyond the first 4 KiB does not count; a file shorter than 4 bytes is blank.
  const std::string late = dir.image("late.img", kImage);
  jt::write_file_bytes(late, 4096, junk + 3, 1);
  const std::string tiny = dir.image("tiny.img", 0);
  jt::write_file_bytes(tiny, 0, "\x01\x02\x03", 3);
  auto blank = run_setup({late, tiny}, {}, false, false);
  // Both are blank, so the run goes on to create the set, which a 3-byte drive cannot hold.
  EXPECT_NE(error_text(blank.status).find("Error: failed to initialize JBOF storage"), std::string::npos);

  // A missing second drive is reported before the first's data is.
  const std::string missing = dir.file("missing.img");
  for (bool force : {false, true}) {
    auto r = run_setup({b, missing}, {}, force);
    EXPECT_EQ(error_text(r.status), fmt::format("Error: drive does not exist: {}\n", missing));
  }

  // One drive named twice is refused before anything is written.
  auto twice = run_setup({a, dir.path() + "/./a.img"}, {}, true);
  EXPECT_EQ(error_text(twice.status),
            fmt::format("Error: {} and {}/./a.img are the same drive; list each drive once\n", a, dir.path()));

  // VANTU_AUTH_KEY goes into the document trimmed and otherwise as given, whatever its form.
  for (const std::string key :
       {"short", "zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "a: b # c \"d\"\nline two"}) {
    auto r = run_setup({a, b}, {{"VANTU_AUTH_KEY", "  " + key + " "}}, true);
    ASSERT_TRUE(r.status) << error_text(r.status);
    EXPECT_EQ(read_back(r.out).network.auth_key, key);
  }
  // Spaces only count as unset: a key is generated.
  auto spaces = run_setup({a}, {{"VANTU_AUTH_KEY", "   "}}, true);
  ASSERT_TRUE(spaces.status) << error_text(spaces.status);
  EXPECT_EQ(read_back(spaces.out).network.auth_key->size(), 64u);

  // A drive held open by another process is refused untouched.
  const auto hc = jt::file_hash(c);
  {
    testing::Holder holder(c);
    auto r = run_setup({c}, {}, true);
    EXPECT_NE(error_text(r.status).find(fmt::format("Error: {} is in use by process {}", c, holder.pid())),
              std::string::npos)
        << error_text(r.status);
  }
  EXPECT_EQ(jt::file_hash(c), hc);
}

// The progress events, with the sysfs line for a drive that has one.
TEST(SetupRun, ProgressEvents) {
  jt::TempDir dir;
  const std::string a = dir.image("nvme7n1", kImage), b = dir.image("b.img", kImage);
  const std::string queue = dir.path() + "/sys/block/nvme7n1/queue";
  std::filesystem::create_directories(queue);
  std::filesystem::create_directories(dir.path() + "/sys/block/nvme7n1/device");
  std::ofstream(queue + "/optimal_io_size") << "131072\n";
  std::ofstream(queue + "/max_sectors_kb") << "1280\n";
  std::ofstream(dir.path() + "/sys/block/nvme7n1/device/model") << "  Fast Drive 9000  \n";
  auto capture = std::make_shared<log::CaptureSink>();
  log::replace_for_test(capture);
  auto r = run_setup({a, b}, {}, false, false, false, 1536, dir.path() + "/sys");
  log::replace_for_test(nullptr);
  ASSERT_TRUE(r.status) << error_text(r.status);
  std::vector<std::string> mine;
  for (const auto& rec : capture->records())
    if (rec.target == "vantu::main_linux::setup") mine.push_back(rec.message);
  ASSERT_EQ(mine.size(), 6u);
  EXPECT_EQ(mine[0], "Checking 2 drives...");
  EXPECT_EQ(mine[1], fmt::format("  {}: Fast Drive 9000 (optimal_io=128KB, max_sectors=1280KB)", a));
  EXPECT_EQ(mine[2], fmt::format("  {}: (no sysfs info available)", b));
  EXPECT_EQ(mine[3], "Initializing 2 drives in direct mode with 1.0 MB block size...");
  EXPECT_EQ(mine[4], "Direct (JBOF) storage initialized on 2 drives");
  // The figure can move between the two readings; its form cannot.
  EXPECT_TRUE(mine[5].starts_with("Available memory: ") && mine[5].ends_with("GB (50%)")) << mine[5];
  EXPECT_EQ(superblock(a)->block_size, kMiB);

  // The idempotent no-op: the checks, then one line saying so. Standard output is an empty file
  // here, as a redirect leaves it, and standard error says what that means.
  capture->clear();
  log::replace_for_test(capture);
  auto again = run_setup({a, b}, {}, false, true, false, 64, dir.path() + "/sys");
  log::replace_for_test(nullptr);
  ASSERT_TRUE(again.status) << error_text(again.status);
  mine.clear();
  for (const auto& rec : capture->records())
    if (rec.target == "vantu::main_linux::setup") mine.push_back(rec.message);
  EXPECT_EQ(mine, (std::vector<std::string>{"Checking 2 drives...",
                                            fmt::format("  {}: Fast Drive 9000 (optimal_io=128KB, max_sectors=1280KB)", a),
                                            fmt::format("  {}: (no sysfs info available)", b),
                                            "All 2 drives already initialised — nothing to do."}));
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Note: nothing is printed for drives that are already initialised, so the file standard output goes to "
            "is empty; keep the configuration file the first run printed, and do not redirect re-runs over it.\n");
}

TEST(SetupRun, EncryptedSetsAndTheirMasterKey) {
  jt::TempDir dir;
  const std::string a = dir.image("a.img", kImage);
  auto bad = run_setup({a}, {{"VANTU_MASTER_KEY", "abcd"}}, false, false, true);
  EXPECT_NE(error_text(bad.status).find("Error: VANTU_MASTER_KEY is not a valid master key\n\nCaused by:"),
            std::string::npos);
  auto blank = run_setup({a}, {{"VANTU_MASTER_KEY", "  "}}, false, false, true);
  EXPECT_NE(error_text(blank.status).find("VANTU_MASTER_KEY is set but empty"), std::string::npos);
  EXPECT_FALSE(superblock(a));

  auto generated = run_setup({a}, {}, false, false, true);
  ASSERT_TRUE(generated.status) << error_text(generated.status);
  EXPECT_NE(generated.err.find("the authentication key and the master key in clear"), std::string::npos);
  const auto gen = read_back(generated.out);
  ASSERT_TRUE(gen.crypto.enabled && gen.crypto.master_key_hex);
  EXPECT_EQ(gen.crypto.master_key_hex->size(), 64u);
  auto gk = crypto::parse_master_key_hex(gen.crypto.master_key_hex);
  ASSERT_TRUE(gk);
  EXPECT_TRUE(superblock(a)->encrypted());
  EXPECT_EQ(superblock(a)->key_check, crypto::key_check_value(*gk));

  auto given = run_setup({a}, {{"VANTU_MASTER_KEY", " " + kMaster + " "}, {"VANTU_AUTH_KEY", kAuth}}, true, false, true);
  ASSERT_TRUE(given.status) << error_text(given.status);
  EXPECT_EQ(read_back(given.out).crypto.master_key_hex, kMaster);
  auto mk = crypto::parse_master_key_hex(kMaster);
  EXPECT_EQ(superblock(a)->key_check, crypto::key_check_value(*mk));

  // An idempotent re-run on the encrypted set looks at no key: nothing is checked or printed.
  const auto ha = jt::file_hash(a);
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"VANTU_MASTER_KEY", "  "}}, {{"VANTU_MASTER_KEY", *gen.crypto.master_key_hex}}}) {
    for (bool encrypt : {true, false}) {
      auto r = run_setup({a}, env, false, true, encrypt);
      ASSERT_TRUE(r.status) << error_text(r.status);
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(jt::file_hash(a), ha);
  EXPECT_EQ(superblock(a)->key_check, crypto::key_check_value(*mk));
}

}  // namespace
}  // namespace vantu::main_linux
