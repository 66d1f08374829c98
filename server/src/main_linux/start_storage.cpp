#include "server/src/main_linux/start_storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/src/file_lock.hpp"
#include "common/src/log.hpp"
#include "server/src/admin/admin.hpp"
#include "server/src/crypto/context.hpp"
#include "server/src/crypto/crypto_backend.hpp"
#include "server/src/crypto/key.hpp"
#include "server/src/main_linux/start.hpp"
#include "server/src/storage/file_store.hpp"
#include "server/src/storage/jbof/manager.hpp"
#include "server/src/storage/mem_store.hpp"

namespace vantu::main_linux {

namespace {

namespace jbof = storage::jbof;

// Claims held for the life of the process: a block device opened O_EXCL keeps a second server
// (or an offline drive command) from opening it exclusively; a regular file gets an flock.
std::mutex claims_mu;
std::vector<int> claims;

Result<void> claim_drive(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  const bool blk = S_ISBLK(st.st_mode);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (blk ? O_EXCL : 0));
  if (fd < 0) {
    if (errno == EBUSY) return fail(fmt::format("{} is in use (another server, a mount or a drive command holds it)", path));
    return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  if (!blk && vantu::file_lock::lock_exclusive(fd) != 0) {
    ::close(fd);
    return fail(fmt::format("{} is in use (another process holds its lock)", path));
  }
  std::lock_guard lk(claims_mu);
  claims.push_back(fd);
  return {};
}

// The admin API's view of a running drive set. Holds the backend (the encryption wrapper or the
// set itself) so that the set outlives every admin request that reached it.
class JbofDriveSet final : public admin::DriveSet {
 public:
  JbofDriveSet(std::shared_ptr<storage::StorageBackend> owner, jbof::JbofManager& set) : owner_(std::move(owner)), set_(set) {}

  admin::DriveReport device_report() override {
    const jbof::DriveSetStatus s = static_cast<const jbof::JbofManager&>(set_).device_status();
    return admin::DriveReport{s.drive_count, s.failed_drives, s.freelist_retries, s.cache_hits, s.cache_misses};
  }
  std::uint64_t dirty_queue_depth() override { return set_.dirty_queue_depth(); }
  std::uint64_t journal_pending_entries() override {
    std::uint64_t n = 0;
    for (const auto& j : *set_.journals) n += j->queued();
    return n;
  }
  std::vector<admin::FailedDrive> failed_drives() override {
    std::lock_guard lk(set_.failure_registry->mu);
    std::vector<admin::FailedDrive> out;
    for (const auto& f : set_.failure_registry->registry.entries)
      out.push_back(admin::FailedDrive{f.blacklisted, f.device_id, f.failure_count, f.first_failed_at, f.last_failed_at});
    return out;
  }
  std::expected<void, admin::ResetError> reset_drive(std::uint32_t device_id, bool secure) override {
    auto r = set_.reset_drive(device_id, secure);
    if (r) return {};
    admin::ResetError e;
    e.message = r.error().message();
    if (r.error().kind == jbof::JbofError::Kind::NoSuchDevice) e.kind = admin::ResetError::Kind::no_device;
    else if (r.error().kind == jbof::JbofError::Kind::DeviceInService) e.kind = admin::ResetError::Kind::in_service;
    return std::unexpected(std::move(e));
  }

 private:
  std::shared_ptr<storage::StorageBackend> owner_;
  jbof::JbofManager& set_;
};

std::shared_ptr<admin::DriveSet> resolve_jbof(const std::shared_ptr<storage::StorageBackend>& backend) {
  if (!backend) return nullptr;
  auto* set = storage::backend_as<jbof::JbofManager>(*backend);
  if (!set) return nullptr;
  return std::make_shared<JbofDriveSet>(backend, *set);
}

Result<std::vector<jbof::DriveHandle>> open_drives(const std::vector<config::DriveSpec>& specs) {
  std::vector<jbof::DriveHandle> out;
  for (const auto& d : specs) {
    auto h = jbof::DriveHandle::open(d.media.string());
    if (!h) return fail(Error(fmt::format("{}: {}", d.media.string(), h.error().message()))
                            .context("failed to open storage devices"));
    out.push_back(std::move(*h));
  }
  return out;
}

// True when the first and last 4 KiB of the drive are all zero or carry this system's magic:
// only then may start-up write a new set over it.
Result<bool> safe_to_initialize(const jbof::DriveHandle& d) {
  if (d.size_bytes < jbof::kSuperblockSize) return false;
  jbof::AlignedBuffer buf(jbof::kSuperblockSize);
  for (std::uint64_t off : {std::uint64_t{0}, jbof::mirror_offset(d.size_bytes)}) {
    if (auto r = jbof::read_aligned(d, off, buf.data(), jbof::kSuperblockSize); !r)
      return fail(fmt::format("{}: {}", d.path, r.error().message()));
    std::uint32_t magic = 0;
    std::memcpy(&magic, buf.data(), 4);
    const bool zero = std::all_of(buf.data(), buf.data() + jbof::kSuperblockSize, [](std::uint8_t b) { return b == 0; });
    if (!zero && magic != jbof::kSuperblockMagic) return false;
  }
  return true;
}

Result<std::shared_ptr<storage::StorageBackend>> open_direct(const config::StorageConfig& sc, bool encrypted,
                                                             const storage::filestore::KeyCheck& key_check,
                                                             const std::shared_ptr<metrics::Metrics>& metrics) {
  for (std::size_t i = 0; i < sc.drives.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (std::filesystem::weakly_canonical(sc.drives[i].media) == std::filesystem::weakly_canonical(sc.drives[j].media))
        return fail(fmt::format("storage.drives lists {} twice (entries {} and {})", sc.drives[i].media.string(), j, i));
  for (const auto& d : sc.drives)
    if (auto c = claim_drive(d.media.string()); !c) return fail(std::move(c.error()).context("failed to open storage devices"));
  jbof::KeyCheck kc{};
  std::copy(key_check.begin(), key_check.end(), kc.begin());
  auto drives = open_drives(sc.drives);
  if (!drives) return fail(std::move(drives.error()));
  auto opened = jbof::JbofManager::open(std::move(*drives), metrics, sc.flap_threshold, encrypted, kc);
  std::shared_ptr<jbof::JbofManager> set;
  if (opened) {
    set = std::move(*opened);
    set->sync_journal = sc.sync_journal;
    set->verify_on_read = sc.verify_on_read;
    if (set->block_size != sc.block_size)
      log::warn(kStartLogTarget, "storage.block_size differs from the drive set's; the set's block size is used",
                {{"configured", config::format_size(sc.block_size)}, {"set", config::format_size(set->block_size)}});
    log::info(kStartLogTarget, "JBOF storage opened (recovered existing data)",
              {{"drives", sc.drives.size()},
               {"block_size", config::format_size(set->block_size)},
               {"total_blocks", set->block_count()},
               {"sync_journal", sc.sync_journal},
               {"verify_on_read", sc.verify_on_read}});
    return std::shared_ptr<storage::StorageBackend>(set);
  }
  const jbof::JbofError& e = opened.error();
  if (e.kind != jbof::JbofError::Kind::SetUnformatted && e.kind != jbof::JbofError::Kind::SetOlderFormat) {
    log::error(kStartLogTarget, "failed to open the drives; leaving them untouched", {{"error", e.message()}});
    return fail(e.message());
  }
  // The handles of the failed open are gone with it; open the drives again for create.
  auto again = open_drives(sc.drives);
  if (!again) return fail(std::move(again.error()));
  for (const auto& d : *again) {
    auto ok = safe_to_initialize(d);
    if (!ok) return fail(std::move(ok.error()));
    if (!*ok) {
      const std::string msg = fmt::format(
          "{} holds data that is not a Vantu layout (a file system or another program's data?); nothing was written. "
          "Check storage.drives, or run `vantu setup --force` to erase it",
          d.path);
      log::error(kStartLogTarget, "failed to open the drives; leaving them untouched", {{"error", msg}});
      return fail(msg);
    }
  }
  if (e.kind == jbof::JbofError::Kind::SetUnformatted)
    log::info(kStartLogTarget, "no Vantu layout on the drives; initializing them");
  else
    log::warn(kStartLogTarget, "the drives hold a layout from an older release; resetting them empty",
              {{"version", std::uint64_t{e.version}}});
  std::optional<jbof::KeyCheck> create_kc;
  if (encrypted) create_kc = kc;
  auto created = jbof::JbofManager::create(std::move(*again), sc.block_size, metrics, sc.flap_threshold, create_kc);
  if (!created) {
    log::error(kStartLogTarget, fmt::format("Storage initialization failed: {}", created.error().message()));
    return fail(created.error().message());
  }
  set = std::move(*created);
  set->sync_journal = sc.sync_journal;
  set->verify_on_read = sc.verify_on_read;
  log::info(kStartLogTarget, "JBOF storage created (fresh initialization)",
            {{"drives", sc.drives.size()},
             {"block_size", config::format_size(sc.block_size)},
             {"sync_journal", sc.sync_journal},
             {"verify_on_read", sc.verify_on_read}});
  return std::shared_ptr<storage::StorageBackend>(set);
}
}  // namespace

Result<std::shared_ptr<storage::StorageBackend>> open_storage(config::Config& config, const config::EnvLookup& env,
                                                              const std::shared_ptr<metrics::Metrics>& metrics) {
  // Encryption key first: a bad key must stop start-up before any storage is opened.
  std::optional<crypto::MasterKey> master;
  storage::filestore::KeyCheck key_check{};
  if (config.crypto.enabled) {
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
      log::info(kStartLogTarget, "Memory storage initialized", {{"capacity_gb", capacity / config::GiB}});
      break;
    }
    case config::StorageMode::File: {
      std::vector<storage::filestore::ShardSpec> specs;
      for (const auto& d : sc.drives)
        specs.push_back({d.media, d.max_size.value_or(config::kDefaultDriveFileSize)});
      auto store = storage::filestore::FileStore::open(specs, sc.block_size, master.has_value(), key_check);
      if (!store) return fail(Error(store.error().message()).context("failed to open FileStore backing files"));
      log::info(kStartLogTarget, "FileStore (mmap) opened",
                {{"files", specs.size()},
                 {"block_size", config::format_size(sc.block_size)},
                 {"blocks_recovered", (*store)->block_count()}});
      backend = std::move(*store);
      break;
    }
    case config::StorageMode::Direct: {
      if (sc.drives.empty()) {
        log::info(kStartLogTarget, "No storage configured");
        return std::shared_ptr<storage::StorageBackend>{};
      }
      auto set = open_direct(sc, master.has_value(), key_check, metrics);
      if (!set) return fail(std::move(set.error()));
      backend = std::move(*set);
      break;
    }
  }
  if (backend && backend->is_jbof()) admin::set_drive_set_resolver(&resolve_jbof);
  if (backend && master) {
    // Recovery checks a value's pieces against the bytes it takes on the drives: its sealed length.
    if (auto* set = storage::backend_as<jbof::JbofManager>(*backend))
      set->stored_length = [](std::uint64_t n) { return storage::crypto_backend::sealed_len(n); };
    auto ctx = crypto::CryptoContext::create(master->bytes());
    backend = std::make_shared<storage::crypto_backend::CryptoBackend>(std::move(backend), std::move(ctx));
  }
  return backend;
}

}  // namespace vantu::main_linux
