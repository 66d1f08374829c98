// `vantu setup`: checks the drives, formats them as one new drive set and prints the server
// configuration for it. The pieces are exposed for the tests.
//
// This folder, setup/: the `vantu setup` command. It includes common/, config/, crypto/,
// storage/, the drive opening of drive/ and, of main_linux/, the command records only.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"
#include "server/src/config/config.hpp"
#include "server/src/storage/jbof/device.hpp"

namespace vantu::main_linux::setup {

// The opened drives, in order; the drive set owns the descriptors afterwards.
vantu::Result<std::vector<storage::jbof::DriveHandle>> probe_block_device(const std::vector<std::string>& paths);

std::string hex32(const std::array<std::uint8_t, 32>& bytes);

// The mixed-state refusal; `flags` holds 1 for a drive holding data.
std::string mixed_state_error(const std::vector<std::string>& paths, const std::vector<std::uint8_t>& flags);

// 4 MiB below 1024 KiB, else the size rounded down to whole MiB.
std::uint64_t block_size_for(std::uint64_t shard_size_kib);

// Decimal units with one decimal: "999 B", "4.2 MB" (4 MiB), "1.0 MB" (1 MiB).
std::string human_size(std::uint64_t bytes);

// Whole GiB available (at least 1) and the pool suggested for it (half, at least 1).
struct MemorySuggestion {
  std::uint64_t available_gib = 1;
  std::uint64_t pool_gib = 1;
};
MemorySuggestion suggest_memory(std::uint64_t mem_available_bytes);
// MemAvailable of /proc/meminfo in bytes; 0 when it cannot be read.
std::uint64_t mem_available_bytes();

// The configuration document's values for a set.
struct DocumentInputs {
  std::vector<std::string> drives;
  std::uint64_t block_size = 0;
  std::string rdma;
  std::uint64_t pool_bytes = 0;
  std::string auth_key;
  config::CryptoConfig crypto;
};
config::Config build_config(const DocumentInputs& in);
// The rendered document; fails with "failed to serialize config" when a path is not UTF-8.
vantu::Result<std::string> render_document(const DocumentInputs& in);

// Environment lookup; the tests pass their own.
using Env = std::function<std::optional<std::string>(const char* name)>;

struct Options {
  Env env;
  // sysfs root for the drive probe; unset keeps the probe's own.
  std::optional<std::string> sysfs_root;
  // Where the document and the hint lines go.
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

vantu::Status run_with(const SetupArgs& args, const Options& opts);

}  // namespace vantu::main_linux::setup
