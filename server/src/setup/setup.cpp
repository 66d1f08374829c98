#include "server/src/setup/setup.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/main_linux/commands.hpp"
#include "server/src/crypto/key.hpp"
#include "server/src/drive/drive_cmd.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/jbof/superblock.hpp"
#include "common/src/text.hpp"

namespace vantu::main_linux::setup {

namespace jb = vantu::storage::jbof;

namespace {

constexpr std::string_view kTarget = "vantu::main_linux::setup";
constexpr const char* kAuthKeyEnv = "VANTU_AUTH_KEY";

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

vantu::Result<std::array<std::uint8_t, 32>> random32() {
  std::array<std::uint8_t, 32> raw{};
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vantu::fail(vantu::Error::os(errno, "random number generation failed"));
    }
    got += static_cast<std::size_t>(n);
  }
  return raw;
}

// Reads the first 4 KiB with direct I/O, as the device holds it: a drive holds data when the read
// gave at least 4 bytes and one of them is not zero.
vantu::Result<bool> holds_data(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno));
  jb::UniqueFd guard(fd);
  auto buf = jb::AlignedBuffer::try_make(jb::kSuperblockSize);
  if (!buf) return vantu::fail("failed to allocate aligned buffer");
  ssize_t n = 0;
  do n = ::pread(fd, buf->data(), jb::kSuperblockSize, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return vantu::fail(vantu::Error::os(errno));
  return n >= 4 && std::any_of(buf->data(), buf->data() + jb::kSuperblockSize, [](std::uint8_t b) { return b != 0; });
}

// The three hint lines, the notice that the document holds secrets, then the document. A regular
// file on standard output is made readable by its owner only before the secrets go into it.
vantu::Status print_document(const std::string& doc, bool with_master_key, const Options& opts) {
  std::string notice = fmt::format(
      "Note: the configuration holds the authentication key{} in clear; keep it readable only by the server's user.\n",
      with_master_key ? " and the master key" : "");
  const int out_fd = ::fileno(opts.out);
  struct stat st {};
  if (out_fd >= 0 && ::fstat(out_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::fchmod(out_fd, 0600) == 0)
      notice += "Note: standard output is a file; its mode is now 0600.\n";
    else
      notice += fmt::format("Warning: could not make the output file private: {}\n", vantu::os_error_text(errno));
  }
  std::fputs("Setup complete. Redirect stdout to save config:\n", opts.err);
  std::fputs("  vantu setup ... > config.yaml\n", opts.err);
  std::fputs("  vantu start --config config.yaml\n", opts.err);
  std::fputs(notice.c_str(), opts.err);
  std::fflush(opts.err);
  const std::string text = doc + "\n";
  if (std::fwrite(text.data(), 1, text.size(), opts.out) != text.size() || std::fflush(opts.out) != 0)
    return vantu::fail(vantu::Error::os(errno, "failed to write the configuration to standard output"));
  return {};
}

MemorySuggestion log_memory() {
  const auto m = suggest_memory(mem_available_bytes());
  log::info(kTarget, fmt::format("Available memory: {}GB, buffer pool: {}GB (50%)", m.available_gib, m.pool_gib));
  return m;
}

// The no-op prints nothing; an operator who redirected it into a file is left with an empty one.
void note_empty_output(const Options& opts) {
  struct stat st {};
  const int out_fd = ::fileno(opts.out);
  if (out_fd < 0 || ::fstat(out_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) return;
  std::fputs(
      "Note: nothing is printed for drives that are already initialised, so the file standard output goes to is "
      "empty; keep the configuration file the first run printed, and do not redirect re-runs over it.\n",
      opts.err);
  std::fflush(opts.err);
}

}  // namespace

std::string hex32(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 0xF]);
  }
  return s;
}

std::string mixed_state_error(const std::vector<std::string>& paths, const std::vector<std::uint8_t>& flags) {
  std::size_t held = 0;
  std::string peer;
  for (std::size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) {
      if (held++ == 0) peer = paths[i];
    }
  std::string msg = fmt::format(
      "drives are in mixed state ({}/{} already initialised). To add the blank drives to the existing set without "
      "erasing the others, initialize each one (--position is its index in storage.drives):",
      held, paths.size());
  std::string hints;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) continue;
    if (!hints.empty()) hints += "\n";
    hints += fmt::format("  vantu drive reset {} --peer {} --position {}", paths[i], peer, i);
  }
  return msg + "\n" + hints + "\n--force instead reformats every drive and erases all stored data.";
}

std::uint64_t block_size_for(std::uint64_t shard_size_kib) {
  constexpr std::uint64_t MiB = 1 << 20;
  if (shard_size_kib < 1024) return 4 * MiB;
  // Saturates rather than wrapping for absurd sizes; the drive set refuses what it cannot hold.
  const std::uint64_t bytes = shard_size_kib > UINT64_MAX / 1024 ? UINT64_MAX : shard_size_kib * 1024;
  return bytes / MiB * MiB;
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  int e = 0;
  double div = 1;
  while (e < 6 && static_cast<double>(bytes) / (div * 1000) >= 1) {
    div *= 1000;
    ++e;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / div, kUnits[e - 1]);
}

MemorySuggestion suggest_memory(std::uint64_t mem_available) {
  MemorySuggestion m;
  m.available_gib = std::max<std::uint64_t>(1, mem_available >> 30);
  m.pool_gib = std::max<std::uint64_t>(1, m.available_gib / 2);
  return m;
}

std::uint64_t mem_available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream ss(line.substr(13));
    std::uint64_t kib = 0;
    ss >> kib;
    return kib * 1024;
  }
  return 0;
}

config::Config build_config(const DocumentInputs& in) {
  config::Config c;
  c.network.auth_key = in.auth_key;
  c.memory.max_size = in.pool_bytes;
  c.rdma.devices = {in.rdma};
  c.storage.mode = config::StorageMode::Direct;
  c.storage.block_size = in.block_size;
  for (const auto& d : in.drives) c.storage.drives.push_back(config::DriveSpec{d, std::nullopt});
  c.crypto = in.crypto;
  c.crypto.doca_device.reset();
  return c;
}

vantu::Result<std::string> render_document(const DocumentInputs& in) {
  for (const auto& d : in.drives)
    if (!vantu::text::valid_utf8(d))
      return vantu::fail(vantu::Error("path contains invalid UTF-8 characters").context("failed to serialize config"));
  return build_config(in).to_yaml();
}

vantu::Result<std::vector<jb::DriveHandle>> probe_block_device(const std::vector<std::string>& paths) {
  std::vector<jb::DriveHandle> out;
  for (const auto& p : paths) {
    auto h = open_drive(p, true);
    if (!h) return std::unexpected(h.error());  // the handles opened so far close with `out`
    out.push_back(std::move(*h));
  }
  return out;
}

vantu::Status run_with(const SetupArgs& args, const Options& opts) {
  std::vector<std::string> paths;
  for (const auto& d : args.drives) paths.push_back(d.string());
  const std::size_t n = paths.size();
  log::info(kTarget, fmt::format("Checking {} drives...", n));

  // Every drive is checked before anything is decided or written.
  std::vector<std::uint8_t> flags;
  std::vector<std::pair<std::string, struct stat>> seen;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return vantu::fail(fmt::format("drive does not exist: {}", p));
    // One drive under two names would be formatted twice, as two members of the set.
    for (const auto& [q, o] : seen) {
      const bool same = S_ISBLK(st.st_mode) ? S_ISBLK(o.st_mode) && o.st_rdev == st.st_rdev
                                            : o.st_dev == st.st_dev && o.st_ino == st.st_ino;
      if (same) return vantu::fail(fmt::format("{} and {} are the same drive; list each drive once", q, p));
    }
    seen.emplace_back(p, st);
    if (auto probe = opts.sysfs_root ? jb::probe_sysfs(p, *opts.sysfs_root) : jb::probe_sysfs(p))
      log::info(kTarget, fmt::format("  {}: {} (optimal_io={}KB, max_sectors={}KB)", p, probe->model,
                                     probe->optimal_io_size / 1024, probe->max_sectors_kb));
    else
      log::info(kTarget, fmt::format("  {}: (no sysfs info available)", p));
    auto data = holds_data(p);
    if (!data) return std::unexpected(data.error());
    flags.push_back(*data ? 1 : 0);
  }

  if (!args.force) {
    const auto held = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 1));
    if (args.idempotent && held == n) {
      log::info(kTarget, fmt::format("All {} drives already initialised — nothing to do.", n));
      note_empty_output(opts);
      return {};
    }
    if (args.idempotent && held > 0) return vantu::fail(mixed_state_error(paths, flags));
    if (!args.idempotent && held > 0) {
      const auto first = static_cast<std::size_t>(std::find(flags.begin(), flags.end(), 1) - flags.begin());
      return vantu::fail(fmt::format("drive {} has existing data. Use --force to overwrite.", paths[first]));
    }
  }

  const std::uint64_t block_size = block_size_for(args.shard_size);
  log::info(kTarget, fmt::format("Initializing {} drives in direct mode with {} block size...", n, human_size(block_size)));

  config::CryptoConfig crypto;
  std::optional<jb::KeyCheck> marker;
  if (args.encrypt) {
    crypto.enabled = true;
    if (auto r = crypto::master_key_from_env(crypto.master_key_hex, opts.env(crypto::key::kMasterKeyEnv)); !r)
      return vantu::fail(r.error().message());
    if (!crypto.master_key_hex) {
      auto raw = random32();
      if (!raw) return std::unexpected(raw.error());
      crypto.master_key_hex = hex32(*raw);
    }
    auto key = crypto::parse_master_key_hex(crypto.master_key_hex);
    if (!key) return vantu::fail(vantu::Error(key.error().message()).context("VANTU_MASTER_KEY is not a valid master key"));
    marker = crypto::key_check_value(*key);
  }

  auto drives = probe_block_device(paths);
  if (!drives) {
    if (drives.error().message().find(" is in use") != std::string::npos) return std::unexpected(drives.error());
    return vantu::fail(std::move(drives.error()).context("failed to open drives"));
  }
  auto set = jb::JbofManager::create(std::move(*drives), block_size, nullptr, 0, marker);
  if (!set) return vantu::fail(vantu::Error(set.error().message()).context("failed to initialize JBOF storage"));
  log::info(kTarget, fmt::format("Direct (JBOF) storage initialized on {} drives", n));

  const auto mem = log_memory();
  // The key goes into the document as given: its form is the servers' to check.
  std::string auth_key;
  if (auto raw = opts.env(kAuthKeyEnv); raw && vantu::text::valid_utf8(*raw) && !trim(*raw).empty()) {
    auth_key = trim(*raw);
  } else {
    auto made = random32();
    if (!made) return std::unexpected(made.error());
    auth_key = hex32(*made);
  }
  DocumentInputs in{paths, block_size, args.rdma, mem.pool_gib << 30, auth_key, crypto};
  auto doc = render_document(in);
  if (!doc) return std::unexpected(doc.error());
  auto printed = print_document(*doc, crypto.enabled, opts);
  set->reset();  // stops the workers and flushes the metadata as a clean shutdown does
  return printed;
}

}  // namespace vantu::main_linux::setup

vantu::Status vantu::main_linux::setup::run(SetupArgs args) {
  Options opts;
  opts.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  return run_with(args, opts);
}
