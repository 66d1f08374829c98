/*
 * Turns the storage configuration into the one backend the server uses, in a fixed order: read the
 * encryption key, check the storage settings, open the backend for the configured mode, then wrap
 * it if encryption is on. Any failure on the way returns an error. Success can also carry a null
 * pointer, which means no storage is configured.
 */
#include "server/src/start_storage.hpp"

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/crypto/context.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/crypto/key.hpp"
#include "server/src/storage/file_store.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::main_linux {

namespace {
constexpr std::string_view kTarget = "vantu::main_linux";
}

Result<std::shared_ptr<storage::StorageBackend>> open_storage(config::Config& config, const config::EnvLookup& env,
                                                              const std::shared_ptr<metrics::Metrics>&) {
  // Encryption key first: a bad key must stop start-up before any storage is opened.
  std::optional<crypto::MasterKey> master;
  storage::filestore::KeyCheck key_check{};
  if (config.crypto.enabled) {
    // Must run before the parse below, which reads the key text from the same `config.crypto` that
    // this call is given to update.
    if (auto st = config::apply_crypto_env(config.crypto, env); !st) return fail(std::move(st.error()));
    auto key = crypto::parse_master_key_hex(config.crypto.master_key_hex);
    if (!key) return fail(key.error().message());
    key_check = crypto::key_check_value(*key);
    master = std::move(*key);
  }
  if (auto st = config::check_storage(config.storage); !st) return fail(std::move(st.error()));

  const auto& sc = config.storage;
  std::shared_ptr<storage::StorageBackend> backend;
  switch (sc.mode) {
    case config::StorageMode::Memory: {
      const std::uint64_t capacity = sc.max_size.value_or(config::kDefaultMemoryStoreSize);
      backend = std::make_shared<storage::memstore::MemStore>(capacity, sc.block_size);
      log::info(kTarget, "Memory storage initialized", {{"capacity_gb", capacity / config::GiB}});
      break;
    }
    case config::StorageMode::File: {
      // One shard per configured drive, in configuration order; a drive without its own size gets
      // the default.
      std::vector<storage::filestore::ShardSpec> specs;
      for (const auto& d : sc.drives)
        specs.push_back({d.media, d.max_size.value_or(config::kDefaultDriveFileSize)});
      // The store receives only the check value and whether a key exists, not the key itself;
      // encryption is added by the wrapper below.
      auto store = storage::filestore::FileStore::open(specs, sc.block_size, master.has_value(), key_check);
      if (!store) return fail(Error(store.error().message()).context("failed to open FileStore backing files"));
      log::info(kTarget, "FileStore (mmap) opened",
                {{"files", specs.size()},
                 {"block_size", config::format_size(sc.block_size)},
                 {"blocks_recovered", (*store)->block_count()}});
      backend = std::move(*store);
      break;
    }
    case config::StorageMode::Direct: {
      if (sc.drives.empty()) {
        log::info(kTarget, "No storage configured");
        // This is a success holding null, so callers must test the pointer as well as the result.
        return std::shared_ptr<storage::StorageBackend>{};
      }
      // The drive-set engine cannot open a set yet. Refuse before any device is opened, so a
      // configuration meant for it never writes anything to the drives.
      return fail(fmt::format(
          "storage.mode = direct with {} entr{} in storage.drives needs the drive-set engine, which this build "
          "cannot open yet; no drive was touched. Use storage.mode: file (regular files) or storage.mode: memory, "
          "or leave storage.drives empty to keep values in memory only",
          sc.drives.size(), sc.drives.size() == 1 ? "y" : "ies"));
    }
  }
  // The wrapper takes over the opened backend, and callers get only the wrapper. Code that needs
  // the concrete type must go through `backend_as`, since a direct cast would see `CryptoBackend`.
  if (backend && master) {
    auto ctx = crypto::CryptoContext::create(master->bytes());
    backend = std::make_shared<storage::crypto_backend::CryptoBackend>(std::move(backend), std::move(ctx));
  }
  return backend;
}

}  // namespace vantu::main_linux
