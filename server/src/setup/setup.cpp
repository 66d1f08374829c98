#include "server/src/setup/setup.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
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
#include "proto/src/auth.hpp"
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

struct DriveState {
  Content content = Content::Blank;
  std::optional<jb::Superblock> sb;
};

// Reads the first 4 KiB with direct I/O, as the device holds it; a drive with data is looked at
// for a superblock copy (primary, then mirror) so that only this system's drives count as
// initialised.
vantu::Result<DriveState> inspect(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno));
  jb::UniqueFd guard(fd);
  auto buf = jb::AlignedBuffer::try_make(jb::kSuperblockSize);
  if (!buf) return vantu::fail("failed to allocate aligned buffer");
  ssize_t n = 0;
  do n = ::pread(fd, buf->data(), jb::kSuperblockSize, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return vantu::fail(vantu::Error::os(errno));
  DriveState st;
  if (n < 4 || std::all_of(buf->data(), buf->data() + jb::kSuperblockSize, [](std::uint8_t b) { return b == 0; }))
    return st;
  st.content = Content::Foreign;
  if (auto sb = jb::Superblock::decode(buf->data(), jb::kSuperblockSize)) {
    st.content = Content::Initialised;
    st.sb = *sb;
    return st;
  }
  struct stat s {};
  std::uint64_t size = 0;
  if (::fstat(fd, &s) == 0 && S_ISREG(s.st_mode))
    size = static_cast<std::uint64_t>(s.st_size);
  else if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
    size = 0;
  if (size >= 2 * jb::kSuperblockSize) {
    buf->zero();
    if (jb::read_aligned(size, fd, jb::mirror_offset(size), buf->data(), jb::kSuperblockSize)) {
      if (auto sb = jb::Superblock::decode(buf->data(), jb::kSuperblockSize)) {
        st.content = Content::Initialised;
        st.sb = *sb;
      }
    }
  }
  return st;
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

std::string keep_first_file(std::size_t n, const std::string& why) {
  return fmt::format(
      "All {} drives already initialised, but the configuration cannot be printed again: {}. Keep the configuration "
      "file written by the first run (redirecting this command over it leaves it empty)",
      n, why);
}

// The idempotent re-run: the set is there, so print its document again when every secret in it
// can be had; an orchestrator that redirects the output must not be left with an empty file.
vantu::Status reprint(const SetupArgs& args, const std::vector<std::string>& paths,
                      const std::vector<DriveState>& states, const std::optional<std::string>& auth_key,
                      const Options& opts) {
  const std::size_t n = paths.size();
  log::info(kTarget, fmt::format("All {} drives already initialised — nothing to do.", n));
  const jb::Superblock& first = *states[0].sb;
  for (std::size_t i = 0; i < n; ++i) {
    const jb::Superblock& sb = *states[i].sb;
    if (sb.set_id != first.set_id || sb.num_devices != n || sb.device_id != i || sb.block_size != first.block_size ||
        sb.encrypted() != first.encrypted() || (sb.encrypted() && sb.key_check != first.key_check))
      return vantu::fail(keep_first_file(
          n, fmt::format("{} is not drive {} of a set of {} drives with {}", paths[i], i, n, paths[0])));
  }
  if (!auth_key) return vantu::fail(keep_first_file(n, "VANTU_AUTH_KEY is not set (the first run generated the key)"));
  if (first.encrypted() != args.encrypt)
    return vantu::fail(keep_first_file(
        n, first.encrypted() ? "the drive set is encrypted and --encrypt was not given"
                             : "--encrypt was given but the drive set is not encrypted"));
  config::CryptoConfig crypto;
  if (first.encrypted()) {
    crypto.enabled = true;
    if (auto r = crypto::master_key_from_env(crypto.master_key_hex, opts.env(crypto::key::kMasterKeyEnv)); !r)
      return vantu::fail(r.error().message());
    if (!crypto.master_key_hex)
      return vantu::fail(keep_first_file(n, "VANTU_MASTER_KEY is not set (the first run generated the key)"));
    auto key = crypto::parse_master_key_hex(crypto.master_key_hex);
    if (!key) return vantu::fail(vantu::Error(key.error().message()).context("VANTU_MASTER_KEY is not a valid master key"));
    if (crypto::key_check_value(*key) != first.key_check)
      return vantu::fail(keep_first_file(n, "VANTU_MASTER_KEY is not the key the drive set was initialised under"));
  }
  const auto mem = log_memory();
  DocumentInputs in{paths, first.block_size, args.rdma, mem.pool_gib << 30, *auth_key, crypto};
  auto doc = render_document(in);
  if (!doc) return std::unexpected(doc.error());
  return print_document(*doc, crypto.enabled, opts);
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
  std::vector<DriveState> states;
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
    auto s = inspect(p);
    if (!s) return std::unexpected(s.error());
    states.push_back(std::move(*s));
  }

  // A key the servers would refuse must not cost the drives their contents.
  std::optional<std::string> auth_key;
  if (auto raw = opts.env(kAuthKeyEnv); raw && vantu::text::valid_utf8(*raw) && !trim(*raw).empty()) {
    auth_key = trim(*raw);
    if (auto k = vantu_proto::AuthKey::from_hex(*auth_key); !k)
      return vantu::fail(vantu::Error(k.error().message()).context("VANTU_AUTH_KEY is not a valid auth key"));
  }

  if (!args.force) {
    std::size_t initialised = 0;
    std::optional<std::size_t> first_data, first_foreign;
    for (std::size_t i = 0; i < n; ++i) {
      if (states[i].content == Content::Blank) continue;
      if (!first_data) first_data = i;
      if (states[i].content == Content::Initialised)
        ++initialised;
      else if (!first_foreign)
        first_foreign = i;
    }
    if (args.idempotent && first_foreign)
      return vantu::fail(fmt::format("drive {} has existing data. Use --force to overwrite.", paths[*first_foreign]));
    if (args.idempotent && initialised == n) return reprint(args, paths, states, auth_key, opts);
    if (args.idempotent && initialised > 0) {
      std::vector<std::uint8_t> flags;
      for (const auto& s : states) flags.push_back(s.content == Content::Blank ? 0 : 1);
      return vantu::fail(mixed_state_error(paths, flags));
    }
    if (!args.idempotent && first_data)
      return vantu::fail(fmt::format("drive {} has existing data. Use --force to overwrite.", paths[*first_data]));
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
  if (!auth_key) {
    auto raw = random32();
    if (!raw) return std::unexpected(raw.error());
    auth_key = hex32(*raw);
  }
  DocumentInputs in{paths, block_size, args.rdma, mem.pool_gib << 30, *auth_key, crypto};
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
