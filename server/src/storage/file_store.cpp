#include "server/src/storage/file_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <map>
#include <new>
#include <string_view>
#include <system_error>

#include "common/src/error.hpp"
#include "common/src/file_lock.hpp"
#include "common/src/log.hpp"

namespace vantu::storage::filestore {

namespace {

constexpr std::string_view kTarget = "vantu::storage::filestore";

// Orders the stores that make a slot's state visible (payload before fill, fill before used) as a
// process that dies at any instruction sees them through the shared mapping.
inline void order_stores() { std::atomic_thread_fence(std::memory_order_seq_cst); }


bool exists_nonempty(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      const std::uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

void add_range(std::vector<std::pair<std::uint32_t, std::uint32_t>>& have, std::uint32_t a, std::uint32_t b) {
  if (a >= b) return;
  have.emplace_back(a, b);
  std::sort(have.begin(), have.end());
  std::size_t w = 0;
  for (std::size_t r = 1; r < have.size(); ++r) {
    if (have[r].first <= have[w].second) {
      have[w].second = std::max(have[w].second, have[r].second);
    } else {
      have[++w] = have[r];
    }
  }
  have.resize(w + 1);
}

bool covers(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& have, std::uint32_t need) {
  return need == 0 || (!have.empty() && have.front().first == 0 && have.front().second >= need);
}

struct OpenedShard {
  std::unique_ptr<Shard> shard;
  bool older = false;
};

std::expected<OpenedShard, FileStoreError> open_shard(const ShardSpec& shard_spec, std::uint64_t slot_size, bool encrypted,
                                                      const KeyCheck& key_check) {
  const std::string path = shard_spec.path.string();
  const bool existing = exists_nonempty(shard_spec.path);
  const auto parent = shard_spec.path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(FileStoreError::io(parent.string(), ec.value()));
  }
  // O_NONBLOCK keeps a FIFO at the path from hanging start-up; regular files ignore it.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd.get() < 0) return std::unexpected(FileStoreError::io(path, errno));
  // The file belongs to this server for its life: the lock stays with the descriptor the shard
  // keeps, and a second server on the same file is refused before it reads or changes a byte
  // (two stores handing out the same slots would destroy each other's values).
  if (const int err = vantu::file_lock::lock_exclusive(fd.get()); err != 0) {
    if (err == EWOULDBLOCK)
      return std::unexpected(FileStoreError::io_reason(
          path, "the file is in use by another running server (it holds the file's lock); stop that server, or give "
                "this one other storage.drives; the file was left untouched"));
    return std::unexpected(FileStoreError::io(path, err));
  }

  if (!existing) {
    // Allocating a large file can take a while on some file systems: say what start-up waits for.
    log::info(kTarget, "creating FileStore shard", {{"path", path}, {"file_size_bytes", shard_spec.size}});
    if (shard_spec.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      return std::unexpected(FileStoreError::io(path, EFBIG));
    const auto size = static_cast<off_t>(shard_spec.size);
    if (::fallocate(fd.get(), 0, 0, size) != 0) {
      const int err = errno;
      if (err != EOPNOTSUPP && err != ENOSYS) return std::unexpected(FileStoreError::io(path, err));
      while (::ftruncate(fd.get(), size) != 0) {
        if (errno != EINTR) return std::unexpected(FileStoreError::io(path, errno));
      }
    }
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(FileStoreError::io(path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(FileStoreError::io_reason(path, "not a regular file"));
  // The descriptor stays open for writes; they must block like any file write.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(FileStoreError::io(path, errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t needed = slot_size + kHeaderSize;
  if (length < needed) return std::unexpected(FileStoreError::file_too_small(path, length, needed));
  if (length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    return std::unexpected(FileStoreError::io_reason(path, "memory map length overflows isize"));
  void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return std::unexpected(FileStoreError::io(path, errno));

  auto shard = std::make_unique<Shard>();
  shard->path = path;
  shard->map = Mapping(static_cast<std::uint8_t*>(addr), length);
  shard->slot_size = slot_size;
  shard->encrypted = encrypted;
  shard->key_check = key_check;
  shard->inode = st.st_ino;
  shard->device = st.st_dev;
  shard->file = std::move(fd);
  shard->block = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(st.st_blksize), 512, 4096);
  if (struct statfs fs {}; ::fstatfs(shard->file.get(), &fs) == 0)
    shard->in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
  const std::uint64_t fitting = std::max<std::uint64_t>(1, (length - kHeaderSize) / slot_size);
  const std::uint64_t fresh_count = std::min(fitting, kMaxSlotCount);

  OpenedShard out;
  if (!existing) {
    shard->slot_count = fresh_count;
    if (auto r = FileStore::init_shard(*shard); !r) return std::unexpected(r.error());
    log::info(kTarget, "FileStore shard created",
              {{"path", path}, {"num_slots", shard->slot_count}, {"block_size_bytes", slot_size},
               {"file_size_bytes", length}});
  } else {
    auto info = validate_header(path, {shard->map.data(), kHeaderSize}, slot_size, encrypted, key_check);
    if (!info) return std::unexpected(info.error());
    if (info->older) {
      log::warn(kTarget, "FileStore shard uses an older layout version",
                {{"path", path}, {"file_version", info->version}, {"expected_version", kVersion}});
      shard->slot_count = fresh_count;
      out.older = true;
    } else {
      // A header claiming more slots than the file holds would have us fault past the file's end.
      if (info->slot_count > (length - kHeaderSize) / slot_size)
        return std::unexpected(FileStoreError::file_too_small(
            path, length, sat_add(kHeaderSize, sat_mul(info->slot_count, slot_size))));
      if (info->slot_count > kMaxSlotCount)
        return std::unexpected(FileStoreError::io_reason(
            path, fmt::format("slot count {} exceeds the {} slots a shard can address", info->slot_count,
                              kMaxSlotCount)));
      shard->slot_count = info->slot_count;
    }
  }
  out.shard = std::move(shard);
  return out;
}

// Gives the whole slot area of a shard back to the file system; used before an older layout is
// reset so its stale payload never shows through slots of the new layout.
void punch_slot_area(const Shard& shard) {
  Descriptor fd(::open(shard.path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return;
  const auto len = static_cast<off_t>(shard.map.size() - kHeaderSize);
  if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(kHeaderSize), len) != 0)
    log::write(log::Level::Debug, kTarget, "FileStore: hole punch unsupported, leaving slot pages allocated",
               {{"path", shard.path}, {"error", os_error_text(errno)}});
}

}  // namespace

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, len_);
    addr_ = std::exchange(o.addr_, nullptr);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (addr_) ::munmap(addr_, len_);
}

Descriptor& Descriptor::operator=(Descriptor&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, FileStoreError> FileStore::init_shard(Shard& shard) {
  // A byte that is zero already is left alone: in a new file that keeps every slot's page clean, so
  // the flush below has almost nothing to write.
  for (std::uint64_t i = 0; i < shard.slot_count; ++i)
    if (std::uint8_t& used = shard.slot_ptr(i)[kSlotUsed]; used != 0) used = 0;
  if (::msync(shard.map.data(), shard.map.size(), MS_SYNC) != 0)
    return std::unexpected(FileStoreError::io(shard.path, errno));
  write_header_page({shard.map.data(), kHeaderSize}, shard.slot_size, shard.slot_count, shard.encrypted,
                    shard.key_check);
  if (::msync(shard.map.data(), shard.map.size(), MS_SYNC) != 0)
    return std::unexpected(FileStoreError::io(shard.path, errno));
  shard.next_slot = 0;
  return {};
}

FileStore::FileStore(OpenKey, std::vector<std::unique_ptr<Shard>> shards, std::uint64_t slot_size)
    : shards_(std::move(shards)), slot_size_(slot_size), payload_(slot_size - kSlotHeaderSize) {
  for (const auto& s : shards_) {
    total_slots_ += s->slot_count;
    total_capacity_ += s->slot_count * payload_;
  }
}

FileStore::~FileStore() = default;

bool FileStore::files_in_memory() const {
  return std::all_of(shards_.begin(), shards_.end(), [](const auto& s) { return s->in_memory; });
}

std::expected<std::shared_ptr<FileStore>, FileStoreError> FileStore::open(std::span<const ShardSpec> shard_specs,
                                                                         std::uint64_t slot_size, bool encrypted,
                                                                         const KeyCheck& key_check) {
  if (shard_specs.empty()) return std::unexpected(FileStoreError::no_space(0, 0));
  if (slot_size <= kSlotHeaderSize || slot_size > kMaxSlotSize)
    return std::unexpected(FileStoreError::invalid_slot_size(slot_size));
  if (shard_specs.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FileStoreError::io_reason(shard_specs.front().path.string(), "too many shard files"));

  // Existing files first, so a set refused over an existing file creates nothing.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < shard_specs.size(); ++i)
    if (exists_nonempty(shard_specs[i].path)) order.push_back(i);
  for (std::size_t i = 0; i < shard_specs.size(); ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);

  std::vector<OpenedShard> opened(shard_specs.size());
  for (std::size_t i : order) {
    auto r = open_shard(shard_specs[i], slot_size, encrypted, key_check);
    if (!r) return std::unexpected(r.error());
    opened[i] = std::move(*r);
  }
  // Two entries naming one file would hand the same slots out twice.
  for (std::size_t i = 0; i < opened.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (opened[i].shard->inode == opened[j].shard->inode && opened[i].shard->device == opened[j].shard->device)
        return std::unexpected(FileStoreError::io_reason(
            opened[i].shard->path, fmt::format("the same file as {} is listed twice", opened[j].shard->path)));

  const bool any_older = std::any_of(opened.begin(), opened.end(), [](const auto& o) { return o.older; });
  if (any_older) {
    for (const auto& o : opened) {
      if (o.older) continue;
      const Shard& s = *o.shard;
      for (std::uint64_t d = 0; d < s.slot_count; ++d)
        if (s.slot_ptr(d)[kSlotUsed] != 0) return std::unexpected(FileStoreError::mixed_layout(s.path));
    }
    log::warn(kTarget, "a FileStore shard uses an older layout; resetting every shard empty");
    for (bool older_pass : {false, true}) {
      for (auto& o : opened) {
        if (o.older != older_pass) continue;
        if (o.older) punch_slot_area(*o.shard);
        if (auto r = init_shard(*o.shard); !r) return std::unexpected(r.error());
      }
    }
  }

  std::vector<std::unique_ptr<Shard>> shards;
  shards.reserve(opened.size());
  for (auto& o : opened) shards.push_back(std::move(o.shard));
  auto store = std::make_shared<FileStore>(OpenKey{}, std::move(shards), slot_size);
  if (auto r = store->recover(); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < store->shards_.size(); ++i)
    log::write(log::Level::Debug, kTarget, "FileStore shard mapped",
               {{"shard", i}, {"path", store->shards_[i]->path}, {"num_slots", store->shards_[i]->slot_count}});
  return store;
}

std::expected<void, FileStoreError> FileStore::recover() {
  struct Rec {
    SlotLoc loc;
    std::uint32_t fill;
  };
  struct Found {
    std::map<std::uint32_t, Rec> positions;
    std::vector<std::uint8_t> key;
    bool duplicate = false;
  };
  std::unordered_map<std::uint64_t, Found> found;
  std::vector<SlotLoc> release;

  for (std::uint32_t s = 0; s < shards_.size(); ++s) {
    Shard& sh = *shards_[s];
    std::lock_guard g(sh.mu);
    for (std::uint64_t d = 0; d < sh.slot_count; ++d) {
      const std::uint8_t* hdr = sh.slot_ptr(d);
      const std::uint8_t used = hdr[kSlotUsed];
      if (used == 0) continue;
      if (used != 1) return std::unexpected(FileStoreError::corrupt_slot(sh.path, d, used));
      const std::uint64_t block_id = load_u64(hdr + kSlotBlockId);
      const std::uint32_t position = load_u32(hdr + kSlotPosition);
      const Rec rec{SlotLoc{s, static_cast<std::uint32_t>(d)}, load_u32(hdr + kSlotFill)};
      Found& f = found[block_id];
      if (position == 0) {
        const std::size_t key_len = std::min<std::size_t>(load_u16(hdr + kSlotKeyLen), kMaxKeyLen);
        f.key.assign(hdr + kSlotKey, hdr + kSlotKey + key_len);
      }
      auto [it, inserted] = f.positions.try_emplace(position, rec);
      if (!inserted) {
        release.push_back(it->second.loc);
        it->second = rec;
        f.duplicate = true;
      }
    }
  }

  std::vector<std::uint64_t> ids;
  ids.reserve(found.size());
  for (const auto& [id, f] : found) ids.push_back(id);
  std::sort(ids.begin(), ids.end());

  std::uint64_t used = 0;
  for (std::uint64_t id : ids) {
    Found& f = found[id];
    std::string reason;
    std::uint32_t expect = 0;
    for (const auto& [pos, rec] : f.positions) {
      if (pos != expect) break;
      ++expect;
    }
    const std::size_t n = f.positions.size();
    if (expect != n) {
      std::string list;
      for (const auto& [pos, rec] : f.positions) list += (list.empty() ? "" : ", ") + std::to_string(pos);
      reason = fmt::format("chain position gap at {}: have positions [{}]", expect, list);
    } else if (f.duplicate) {
      // Two slots claimed one position: which one is current cannot be told, so neither is served.
      reason = "a chain position is held by two slots";
    } else {
      for (const auto& [pos, rec] : f.positions) {
        const bool last = pos + 1 == n;
        if (rec.fill == kFillPending || rec.fill > payload_) {
          reason = fmt::format("write never completed: slot at position {} is unfinished", pos);
        } else if (!last && rec.fill != payload_) {
          reason = fmt::format("torn chain: slot at position {} holds {} of {} bytes", pos, rec.fill, payload_);
        } else if (last && n > 1 && rec.fill == 0) {
          reason = fmt::format("torn chain: last slot at position {} holds no bytes", pos);
        }
        if (!reason.empty()) break;
      }
    }
    if (!reason.empty()) {
      log::warn(kTarget, "FileStore: dropping a broken chain; the block reads as a miss",
                {{"block_id", fmt::format("{:#x}", id)},
                 {"reason", FileStoreError::corrupt_chain(id, reason).message()},
                 {"slots", n}});
      for (const auto& [pos, rec] : f.positions) release.push_back(rec.loc);
      continue;
    }
    ChainEntry e;
    e.locs.reserve(n);
    e.progress.resize(n);
    for (const auto& [pos, rec] : f.positions) {
      e.locs.push_back(rec.loc);
      e.progress[pos].disk = rec.fill;
      // What the fill covers was written, so it has blocks; what lies beyond is not known.
      e.progress[pos].backed = rec.fill;
      e.progress[pos].reach = static_cast<std::uint32_t>(payload_);
    }
    e.len = sat_add(sat_mul(n - 1, payload_), f.positions.rbegin()->second.fill);
    e.key = std::move(f.key);
    auto cell = std::make_shared<Cell>();
    cell->entry = std::move(e);
    cell->present.store(true, std::memory_order_relaxed);
    map_shard(id).map.emplace(id, std::move(cell));
    entries_.fetch_add(1, std::memory_order_relaxed);
    used += n;
  }
  used_slots_.store(used, std::memory_order_relaxed);

  // Slots of dropped chains, and slots displaced by another of the same position, go back free.
  std::sort(release.begin(), release.end(),
            [](const SlotLoc& a, const SlotLoc& b) { return a.shard != b.shard ? a.shard < b.shard : a.slot < b.slot; });
  for (std::size_t i = 0; i < release.size();) {
    Shard& sh = *shards_[release[i].shard];
    Descriptor fd(::open(sh.path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0)
      log::warn(kTarget, "FileStore: hole-punch open failed", {{"path", sh.path}, {"error", os_error_text(errno)}});
    std::lock_guard g(sh.mu);
    for (; i < release.size() && shards_[release[i].shard].get() == &sh; ++i) {
      clear_payload(sh, release[i].slot, fd.get(), payload_);
      order_stores();
      sh.slot_ptr(release[i].slot)[kSlotUsed] = 0;
    }
  }
  return {};
}

void FileStore::clear_payload(Shard& shard, std::uint64_t slot, int fd, std::uint64_t reach) {
  // Unfinished first: a crash after the punch must not find a finished slot full of zeros.
  store_u32(shard.slot_ptr(slot) + kSlotFill, kFillPending);
  order_stores();
  const auto off = static_cast<off_t>(kHeaderSize + slot * slot_size_ + kSlotHeaderSize);
  if (fd >= 0) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, static_cast<off_t>(payload_)) == 0) return;
    log::write(log::Level::Debug, kTarget, "FileStore: hole punch unsupported, leaving slot pages allocated",
               {{"path", shard.path}, {"error", os_error_text(errno)}});
  }
  // Without a hole the old bytes would outlive the value; a freed slot must read as zeros. Zeros go
  // through the file, one file-system block at a time: a block the file system cannot allocate is
  // a hole and reads as zeros already, where a store through the mapping would raise SIGBUS.
  static constexpr std::uint8_t kZeros[4096] = {};
  const auto block = static_cast<off_t>(shard.block);
  const auto end = off + static_cast<off_t>(std::min(reach, payload_));
  for (off_t at = off; at < end;) {
    const off_t upto = std::min<off_t>(end, (at / block + 1) * block);
    const ssize_t n = ::pwrite(shard.file.get(), kZeros, static_cast<std::size_t>(upto - at), at);
    if (n < 0 && errno == EINTR) continue;
    at = n > 0 ? at + n : upto;
  }
}

// ---- index --------------------------------------------------------------------------------------

FileStore::Exclusive FileStore::lock_exclusive(std::uint64_t block_id) {
  for (;;) {
    std::shared_ptr<Cell> cell;
    {
      MapShard& m = map_shard(block_id);
      std::lock_guard g(m.mu);
      auto& slot = m.map[block_id];
      if (!slot) slot = std::make_shared<Cell>();
      cell = slot;
    }
    std::unique_lock lock(cell->mu);
    if (cell->removed) continue;
    return Exclusive{std::move(cell), std::move(lock)};
  }
}

void FileStore::publish(std::uint64_t, Exclusive& ex, ChainEntry entry) {
  ex.cell->entry = std::move(entry);
  ex.cell->present.store(true, std::memory_order_release);
  entries_.fetch_add(1, std::memory_order_relaxed);
}

void FileStore::drop_if_vacant(std::uint64_t block_id, Exclusive& ex) {
  if (ex.cell->entry) return;
  ex.cell->removed = true;
  MapShard& m = map_shard(block_id);
  std::lock_guard g(m.mu);
  auto it = m.map.find(block_id);
  if (it != m.map.end() && it->second == ex.cell) m.map.erase(it);
}

std::shared_ptr<FileStore::Cell> FileStore::find(std::uint64_t block_id) {
  MapShard& m = map_shard(block_id);
  std::lock_guard g(m.mu);
  auto it = m.map.find(block_id);
  return it == m.map.end() ? nullptr : it->second;
}

template <class F>
auto FileStore::with_shared(std::uint64_t block_id, F&& f) -> decltype(f(std::declval<const ChainEntry&>())) {
  for (;;) {
    auto cell = find(block_id);
    if (!cell) return std::unexpected(FileStoreError::block_not_found(block_id).message());
    std::shared_lock lock(cell->mu);
    if (cell->removed) continue;
    if (!cell->entry) return std::unexpected(FileStoreError::block_not_found(block_id).message());
    return f(*cell->entry);
  }
}

std::optional<std::vector<SlotLoc>> FileStore::chain_of(std::uint64_t block_id) {
  auto r = with_shared(block_id, [](const ChainEntry& e) -> BackendResult<std::vector<SlotLoc>> { return e.locs; });
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::uint64_t> FileStore::length_of(std::uint64_t block_id) {
  auto r = with_shared(block_id, [](const ChainEntry& e) -> BackendResult<std::uint64_t> { return e.len; });
  if (!r) return std::nullopt;
  return *r;
}

// ---- slots and chains ---------------------------------------------------------------------------

std::optional<std::uint32_t> FileStore::claim_slot(std::uint32_t shard_index, std::uint64_t block_id,
                                                   std::uint32_t position) {
  Shard& sh = *shards_[shard_index];
  std::lock_guard g(sh.mu);
  for (std::uint64_t k = 0; k < sh.slot_count; ++k) {
    std::uint64_t d = sh.next_slot + k;
    if (d >= sh.slot_count) d -= sh.slot_count;
    std::uint8_t* hdr = sh.slot_ptr(d);
    if (hdr[kSlotUsed] != 0) continue;
    store_u32(hdr + kSlotFill, kFillPending);
    store_u64(hdr + kSlotBlockId, block_id);
    store_u32(hdr + kSlotPosition, position);
    std::memset(hdr + kSlotKeyLen, 0, 12);
    order_stores();
    hdr[kSlotUsed] = 1;
    std::memset(hdr + 1, 0, 3);
    sh.next_slot = d + 1 == sh.slot_count ? 0 : d + 1;
    used_slots_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint32_t>(d);
  }
  return std::nullopt;
}

std::expected<std::vector<SlotLoc>, FileStoreError> FileStore::claim_run(std::uint64_t block_id, std::uint32_t first,
                                                                         std::uint64_t count) {
  const std::uint64_t files = shards_.size();
  // A request beyond the whole store (or past the 32-bit positions) cannot succeed; fail before
  // claiming anything.
  if (count > total_slots_ || count > std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1 - first)
    return std::unexpected(FileStoreError::no_space(files, count));
  const std::uint64_t start = next_shard_.fetch_add(count, std::memory_order_relaxed);
  std::vector<SlotLoc> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t base = (start % files + i % files) % files;
    bool got = false;
    for (std::uint64_t t = 0; t < files && !got; ++t) {
      const auto s = static_cast<std::uint32_t>((base + t) % files);
      if (auto d = claim_slot(s, block_id, static_cast<std::uint32_t>(first + i))) {
        out.push_back({s, *d});
        got = true;
      }
    }
    if (!got) {
      release_claimed(out);
      return std::unexpected(FileStoreError::no_space(files, count));
    }
  }
  return out;
}

bool FileStore::reserve_payload(std::span<const SlotLoc> locs) {
  for (const SlotLoc& l : locs) {
    const Shard& sh = *shards_[l.shard];
    const auto off = static_cast<off_t>(kHeaderSize + l.slot * slot_size_ + kSlotHeaderSize);
    if (::fallocate(sh.file.get(), 0, off, static_cast<off_t>(payload_)) == 0) continue;
    if (errno == ENOSPC || errno == EDQUOT) {
      log::warn(kTarget, "FileStore: no disk space left for a claimed slot",
                {{"path", sh.path}, {"error", os_error_text(errno)}});
      return false;
    }
    // Without fallocate nothing can be reserved; the writes still report a full file system.
  }
  return true;
}

void FileStore::release_claimed(std::span<const SlotLoc> locs) {
  for (const SlotLoc& loc : locs) {
    Shard& sh = *shards_[loc.shard];
    std::lock_guard g(sh.mu);
    sh.slot_ptr(loc.slot)[kSlotUsed] = 0;
    used_slots_.fetch_sub(1, std::memory_order_relaxed);
  }
}

std::expected<std::vector<SlotLoc>, FileStoreError> FileStore::allocate_chain(std::uint64_t block_id,
                                                                              std::uint64_t length) {
  return claim_run(block_id, 0, length == 0 ? 1 : ceil_div(length, payload_));
}

std::expected<std::vector<SlotLoc>, FileStoreError> FileStore::extend_chain(std::uint64_t block_id,
                                                                            std::uint32_t first, std::uint64_t count) {
  return claim_run(block_id, first, count);
}

std::expected<void, FileStore::CopyRefused> FileStore::write_chain(ChainEntry& e, std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data,
                                                                   std::uint64_t total) {
  const std::uint64_t P = payload_;
  const std::uint64_t data_end = offset + data.size();  // callers checked the sum
  const auto need_of = [&](std::uint64_t lo) {
    return static_cast<std::uint32_t>(total > lo ? std::min(P, total - lo) : 0);
  };
  const auto touched = [&](std::uint64_t lo) { return !data.empty() && offset < lo + P && data_end > lo; };

  // First every slot that is about to change or now claims unwritten bytes is marked unfinished,
  // all before any byte moves: a crash mid-copy can then never leave a mix of old and new bytes
  // that recovery would take for a whole value.
  bool marked = false;
  for (std::size_t p = 0; p < e.locs.size(); ++p) {
    const std::uint64_t lo = p * P;
    SlotProgress& pr = e.progress[p];
    if (pr.disk == kFillPending || !(touched(lo) || need_of(lo) > pr.disk)) continue;
    pr.have.clear();
    if (pr.disk != 0) pr.have.emplace_back(0, pr.disk);
    store_u32(slot_ptr(e.locs[p]) + kSlotFill, kFillPending);
    pr.disk = kFillPending;
    marked = true;
  }
  if (marked) order_stores();

  // Then the bytes, and each slot's real fill once everything it must hold is in place.
  for (std::size_t p = 0; p < e.locs.size(); ++p) {
    const std::uint64_t lo = p * P;
    const std::uint32_t need = need_of(lo);
    SlotProgress& pr = e.progress[p];
    std::uint8_t* hdr = slot_ptr(e.locs[p]);
    if (touched(lo)) {
      const auto a = static_cast<std::uint32_t>(std::max(offset, lo) - lo);
      const auto b = static_cast<std::uint32_t>(std::min(data_end, lo + P) - lo);
      const std::uint8_t* src = data.data() + (lo + a - offset);
      // Payload that has blocks is written through the mapping; the rest through the file.
      pr.backed = std::max(pr.backed, header_block_payload(e.locs[p]));
      const std::uint32_t split = std::clamp(pr.backed, a, b);
      if (split > a) std::memcpy(hdr + kSlotHeaderSize + a, src, split - a);
      pr.reach = std::max(pr.reach, b);
      if (b > split) {
        if (const int err = copy_into_file(e.locs[p], split, src + (split - a), b - split); err != 0)
          return std::unexpected(CopyRefused{e.locs[p].shard, err});
        if (split == pr.backed) pr.backed = b;
      }
      add_range(pr.have, a, b);
    }
    if (pr.disk == kFillPending) {
      if (covers(pr.have, need)) {
        order_stores();
        store_u32(hdr + kSlotFill, need);
        pr.disk = need;
        pr.have = {};
      }
    } else if (pr.disk != need) {
      // Only ever a shrink here: the bytes it still claims are all written.
      store_u32(hdr + kSlotFill, need);
      pr.disk = need;
    }
  }
  return {};
}

std::uint32_t FileStore::header_block_payload(const SlotLoc& loc) const {
  const std::uint64_t block = shards_[loc.shard]->block;
  const std::uint64_t start = kHeaderSize + loc.slot * slot_size_ + kSlotHeaderSize;
  return static_cast<std::uint32_t>(std::min((block - start % block) % block, payload_));
}

int FileStore::copy_into_file(const SlotLoc& loc, std::uint64_t at, const std::uint8_t* src, std::size_t len) {
  const Shard& sh = *shards_[loc.shard];
  const auto off = static_cast<off_t>(kHeaderSize + loc.slot * slot_size_ + kSlotHeaderSize + at);
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::pwrite(sh.file.get(), src + done, len - done, off + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return ENOSPC;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

std::string FileStore::read_failure(const ReadRefused& why) const {
  return FileStoreError::io(shards_[why.shard]->path, why.error).message();
}

FileStoreError FileStore::write_failure(const CopyRefused& why, std::uint64_t slots) const {
  const Shard& sh = *shards_[why.shard];
  if (why.error != ENOSPC && why.error != EDQUOT) return FileStoreError::io(sh.path, why.error);
  log::warn(kTarget, "FileStore: no disk space left for a claimed slot",
            {{"path", sh.path}, {"error", os_error_text(why.error)}});
  return FileStoreError::no_space(shards_.size(), slots);
}

void FileStore::invalidate(ChainEntry& e, std::size_t from, std::size_t to) {
  for (std::size_t p = from; p < to; ++p) {
    SlotProgress& pr = e.progress[p];
    if (pr.disk != kFillPending) store_u32(slot_ptr(e.locs[p]) + kSlotFill, kFillPending);
    pr.disk = kFillPending;
    pr.have = {};
  }
  order_stores();
}

std::expected<void, FileStore::ReadRefused> FileStore::read_chain(std::span<const SlotLoc> locs, std::uint64_t total,
                                                                 std::uint64_t offset,
                                                                 std::span<std::uint8_t> buf) const {
  const std::uint64_t P = payload_;
  const std::uint64_t end = std::min(sat_add(offset, buf.size()), total);
  std::uint64_t o = offset;
  std::size_t w = 0;
  for (std::size_t p = 0; p < locs.size() && o < end; ++p) {
    const std::uint64_t lo = p * P, hi = lo + P;
    if (hi <= o) continue;
    const std::uint64_t n = std::min(hi, end) - o;
    if (const int err = copy_from_file(locs[p], o - lo, buf.data() + w, n); err != 0)
      return std::unexpected(ReadRefused{locs[p].shard, err});
    w += n;
    o += n;
  }
  if (w < buf.size()) std::memset(buf.data() + w, 0, buf.size() - w);
  return {};
}

int FileStore::copy_from_file(const SlotLoc& loc, std::uint64_t at, std::uint8_t* dst, std::size_t len) const {
  const Shard& sh = *shards_[loc.shard];
  const auto off = static_cast<off_t>(kHeaderSize + loc.slot * slot_size_ + kSlotHeaderSize + at);
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::pread(sh.file.get(), dst + done, len - done, off + static_cast<off_t>(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return EIO;  // the file ends inside a slot it was opened with: it was cut short behind our back
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

void FileStore::free_slot(SlotLoc loc) { release_slot(loc, payload_); }

void FileStore::release_slot(SlotLoc loc, std::uint64_t reach) {
  Shard& sh = *shards_[loc.shard];
  // The slot stays marked used until its payload is gone, so no claim can reach it meanwhile and
  // the punch runs without the shard lock.
  Descriptor fd(::open(sh.path.c_str(), O_RDWR | O_CLOEXEC));
  int punch_fd = fd.get();
  if (punch_fd < 0) {
    log::warn(kTarget, "FileStore: hole-punch open failed", {{"path", sh.path}, {"error", os_error_text(errno)}});
  } else {
    struct stat st {};
    if (::fstat(punch_fd, &st) != 0 || st.st_ino != sh.inode || st.st_dev != sh.device) {
      log::warn(kTarget, "FileStore: hole-punch open failed",
                {{"path", sh.path}, {"error", "the path no longer names the mapped file"}});
      punch_fd = -1;
    }
  }
  clear_payload(sh, loc.slot, punch_fd, reach);
  order_stores();
  std::lock_guard g(sh.mu);
  sh.slot_ptr(loc.slot)[kSlotUsed] = 0;
  used_slots_.fetch_sub(1, std::memory_order_relaxed);
}

void FileStore::store_key(const SlotLoc& head, std::span<const std::uint8_t> key) {
  std::uint8_t* hdr = slot_ptr(head);
  const std::size_t n = std::min<std::size_t>(key.size(), kMaxKeyLen);
  store_u16(hdr + kSlotKeyLen, 0);
  order_stores();
  std::memcpy(hdr + kSlotKey, key.data(), n);
  order_stores();
  store_u16(hdr + kSlotKeyLen, static_cast<std::uint16_t>(n));
}

std::expected<void, FileStoreError> FileStore::write_all(std::uint64_t block_id, std::span<const std::uint8_t> data) {
  const std::uint64_t L = data.size();
  const std::uint64_t need = L == 0 ? 1 : ceil_div(L, payload_);
  auto ex = lock_exclusive(block_id);
  if (!ex.cell->entry) {
    auto locs = claim_run(block_id, 0, need);
    if (!locs) {
      drop_if_vacant(block_id, ex);
      return std::unexpected(locs.error());
    }
    ChainEntry e;
    e.locs = std::move(*locs);
    e.progress.resize(e.locs.size());
    e.len = L;
    if (auto w = write_chain(e, 0, data, L); !w) {
      for (std::size_t p = 0; p < e.locs.size(); ++p) release_slot(e.locs[p], e.progress[p].reach);
      drop_if_vacant(block_id, ex);
      return std::unexpected(write_failure(w.error(), need));
    }
    publish(block_id, ex, std::move(e));
    return {};
  }
  ChainEntry& e = *ex.cell->entry;
  const std::size_t c = e.locs.size();
  if (c < need) {
    auto more = claim_run(block_id, static_cast<std::uint32_t>(c), need - c);
    if (!more) return std::unexpected(more.error());
    e.locs.insert(e.locs.end(), more->begin(), more->end());
    e.progress.resize(e.locs.size());
  }
  // Nothing of the old value survives a whole rewrite; mark every kept slot unfinished before any
  // slot is freed or overwritten, so a crash midway leaves a chain recovery refuses.
  invalidate(e, 0, std::min<std::size_t>(c, need));
  if (c > need) {
    for (std::size_t p = need; p < c; ++p) release_slot(e.locs[p], e.progress[p].reach);
    e.locs.resize(need);
    e.progress.resize(need);
  }
  e.len = L;
  if (auto w = write_chain(e, 0, data, L); !w) {
    // The old value is gone already and the new one cannot be completed: the block goes.
    discard(block_id, ex);
    return std::unexpected(write_failure(w.error(), c < need ? need - c : need));
  }
  return {};
}

std::expected<void, FileStoreError> FileStore::write_range(std::uint64_t block_id, std::uint64_t offset,
                                                           std::span<const std::uint8_t> data) {
  std::uint64_t end;
  if (__builtin_add_overflow(offset, data.size(), &end))
    return std::unexpected(FileStoreError::no_space(shards_.size(), std::numeric_limits<std::uint64_t>::max()));
  auto ex = lock_exclusive(block_id);
  if (!ex.cell->entry) {
    auto locs = allocate_chain(block_id, end);
    if (!locs) {
      drop_if_vacant(block_id, ex);
      return std::unexpected(locs.error());
    }
    ChainEntry e;
    e.locs = std::move(*locs);
    e.progress.resize(e.locs.size());
    e.len = end;
    if (auto w = write_chain(e, offset, data, end); !w) {
      for (std::size_t p = 0; p < e.locs.size(); ++p) release_slot(e.locs[p], e.progress[p].reach);
      drop_if_vacant(block_id, ex);
      return std::unexpected(write_failure(w.error(), e.locs.size()));
    }
    publish(block_id, ex, std::move(e));
    return {};
  }
  ChainEntry& e = *ex.cell->entry;
  const std::uint64_t u = e.len;
  const std::uint64_t c = e.locs.size();
  std::uint64_t new_len = u;
  // The slots a refused copy reports as needed: those it claimed, or else those it spans.
  std::uint64_t asked = data.empty() ? 0 : ceil_div(end, payload_) - offset / payload_;
  if (end > u) {
    const std::uint64_t before_last = (c - 1) * payload_;
    const std::uint64_t v = u > before_last ? u - before_last : 0;
    const std::uint64_t room = payload_ > v ? payload_ - v : 0;
    const std::uint64_t grow = end - u;
    const std::uint64_t add = grow > room ? ceil_div(grow - room, payload_) : 0;
    if (add > 0) {
      auto more = extend_chain(block_id, static_cast<std::uint32_t>(c), add);
      if (!more) return std::unexpected(more.error());
      e.locs.insert(e.locs.end(), more->begin(), more->end());
      e.progress.resize(e.locs.size());
      asked = add;
    }
    new_len = end;
  }
  // A refused copy leaves its slots unfinished, as a range not written yet would; the block stays
  // for its owner to retry or drop.
  auto w = write_chain(e, offset, data, new_len);
  e.len = new_len;
  if (!w) return std::unexpected(write_failure(w.error(), asked));
  return {};
}

// ---- backend operations -------------------------------------------------------------------------

BackendStatus FileStore::persist_with(std::uint64_t block_id, std::uint64_t length, PersistFill fill) {
  if (length > total_capacity_)
    return backend_error(FileStoreError::no_space(shards_.size(), ceil_div(length, payload_)).message());
  std::vector<std::uint8_t> buf;
  try {
    buf.resize(length);
  } catch (const std::bad_alloc&) {
    return backend_error(FileStoreError::no_space(shards_.size(), ceil_div(length, payload_)).message());
  }
  {
    PersistFill f = std::move(fill);
    if (auto r = f(std::span<std::uint8_t>(buf)); !r) return r;
  }
  return write(block_id, buf);
}

BackendStatus FileStore::write(std::uint64_t block_id, std::span<const std::uint8_t> data) {
  if (auto r = write_all(block_id, data); !r) return backend_error(r.error().message());
  return {};
}

BackendStatus FileStore::write_at(std::uint64_t block_id, std::uint64_t offset, std::span<const std::uint8_t> data) {
  if (auto r = write_range(block_id, offset, data); !r) return backend_error(r.error().message());
  return {};
}

BackendResult<std::uint64_t> FileStore::allocate(std::uint64_t block_id, std::span<const std::uint8_t> key,
                                                 std::uint64_t length) {
  auto ex = lock_exclusive(block_id);
  if (!ex.cell->entry) {
    auto locs = allocate_chain(block_id, length);
    if (locs && !reserve_payload(*locs)) {
      release_claimed(*locs);
      locs = std::unexpected(FileStoreError::no_space(shards_.size(), locs->size()));
    }
    if (!locs) {
      drop_if_vacant(block_id, ex);
      return backend_error(locs.error().message());
    }
    if (!key.empty()) store_key(locs->front(), key);
    ChainEntry e;
    e.locs = std::move(*locs);
    e.progress.resize(e.locs.size());
    e.key.assign(key.begin(), key.end());
    e.len = length;
    (void)write_chain(e, 0, {}, length);  // copies nothing, so cannot fail; an empty value is finished here
    const std::uint64_t head = e.locs.front().slot;
    publish(block_id, ex, std::move(e));
    return head;
  }
  ChainEntry& e = *ex.cell->entry;
  if (length > e.len) {
    const std::uint64_t want = ceil_div(length, payload_);
    if (e.locs.size() < want) {
      auto more = extend_chain(block_id, static_cast<std::uint32_t>(e.locs.size()), want - e.locs.size());
      if (more && !reserve_payload(*more)) {
        release_claimed(*more);
        more = std::unexpected(FileStoreError::no_space(shards_.size(), more->size()));
      }
      if (!more) return backend_error(more.error().message());
      e.locs.insert(e.locs.end(), more->begin(), more->end());
      e.progress.resize(e.locs.size());
    }
    e.len = length;
    (void)write_chain(e, 0, {}, length);  // copies nothing, so cannot fail
  }
  return e.locs.empty() ? 0 : std::uint64_t{e.locs.front().slot};
}

BackendStatus FileStore::register_key(std::uint64_t block_id, std::span<const std::uint8_t> key, std::uint64_t) {
  if (key.empty()) return {};
  auto ex = lock_exclusive(block_id);
  if (!ex.cell->entry) {
    drop_if_vacant(block_id, ex);
    return {};
  }
  ChainEntry& e = *ex.cell->entry;
  if (e.locs.empty()) return {};
  store_key(e.locs.front(), key);
  e.key.assign(key.begin(), key.end());
  return {};
}

BackendResult<std::vector<std::uint8_t>> FileStore::read(std::uint64_t block_id, std::uint64_t) {
  // Readers hold the entry shared through the copy, so a concurrent free or shrink cannot hand the
  // slots to another block while they are being read.
  return with_shared(block_id, [&](const ChainEntry& e) -> BackendResult<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> out(e.len);
    if (auto r = read_chain(e.locs, e.len, 0, out); !r) return backend_error(read_failure(r.error()));
    return out;
  });
}

BackendStatus FileStore::read_into(std::uint64_t block_id, std::span<std::uint8_t> dst) {
  return read_at(block_id, 0, dst);
}

BackendStatus FileStore::read_at(std::uint64_t block_id, std::uint64_t offset, std::span<std::uint8_t> dst) {
  return with_shared(block_id, [&](const ChainEntry& e) -> BackendStatus {
    if (auto r = read_chain(e.locs, e.len, offset, dst); !r) {
      // Nothing of a failed read is left for a caller that might send its buffer anyway.
      std::fill(dst.begin(), dst.end(), 0);
      return backend_error(read_failure(r.error()));
    }
    return {};
  });
}

BackendResult<bool> FileStore::free(std::uint64_t block_id) {
  for (;;) {
    auto cell = find(block_id);
    if (!cell) return false;
    Exclusive ex{cell, std::unique_lock(cell->mu)};
    if (cell->removed) continue;
    if (!cell->entry) return false;
    discard(block_id, ex);
    return true;
  }
}

void FileStore::discard(std::uint64_t block_id, Exclusive& ex) {
  Cell& cell = *ex.cell;
  cell.present.store(false, std::memory_order_release);
  entries_.fetch_sub(1, std::memory_order_relaxed);
  // The cell stays in the map, locked, until every slot is free: a new write of the same id waits
  // here instead of claiming slots while the old chain is still half on disk.
  const ChainEntry& e = *cell.entry;
  for (std::size_t p = 0; p < e.locs.size(); ++p) release_slot(e.locs[p], e.progress[p].reach);
  cell.entry.reset();
  cell.removed = true;
  MapShard& m = map_shard(block_id);
  std::lock_guard g(m.mu);
  auto it = m.map.find(block_id);
  if (it != m.map.end() && it->second == ex.cell) m.map.erase(it);
}

bool FileStore::contains(std::uint64_t block_id) {
  auto cell = find(block_id);
  return cell && cell->present.load(std::memory_order_acquire);
}

BackendResult<std::vector<RecoveredBlock>> FileStore::recovered_blocks() {
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Cell>>> cells;
  for (MapShard& m : maps_) {
    std::lock_guard g(m.mu);
    for (const auto& [id, cell] : m.map) cells.emplace_back(id, cell);
  }
  std::vector<RecoveredBlock> out;
  out.reserve(cells.size());
  for (const auto& [id, cell] : cells) {
    std::shared_lock lock(cell->mu);
    if (cell->removed || !cell->entry) continue;
    out.push_back(RecoveredBlock{cell->entry->key, id, cell->entry->len});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.block_id < b.block_id; });
  return out;
}

BackendStatus FileStore::shutdown() {
  for (const auto& sh : shards_) {
    std::lock_guard g(sh->mu);
    if (::msync(sh->map.data(), sh->map.size(), MS_SYNC) != 0)
      return backend_error(FileStoreError::io(sh->path, errno).message());
  }
  return {};
}

std::optional<StorageStatus> FileStore::device_status() {
  std::vector<std::shared_ptr<Cell>> cells;
  for (MapShard& m : maps_) {
    std::lock_guard g(m.mu);
    for (const auto& [id, cell] : m.map) cells.push_back(cell);
  }
  std::vector<std::uint64_t> allocated(shards_.size(), 0);
  for (const auto& cell : cells) {
    std::shared_lock lock(cell->mu);
    if (cell->removed || !cell->entry) continue;
    for (const SlotLoc& loc : cell->entry->locs) ++allocated[loc.shard];
  }
  StorageStatus st;
  st.num_devices = shards_.size();
  st.block_size_bytes = slot_size_;
  st.total_blocks = block_count();
  for (std::size_t i = 0; i < shards_.size(); ++i) {
    const Shard& sh = *shards_[i];
    std::lock_guard g(sh.mu);
    DeviceStatus d;
    d.path = utf8_lossy(sh.path);
    d.device_id = i;
    d.total_slots = sh.slot_count;
    d.allocated_slots = allocated[i];
    d.raw_capacity_bytes = sh.map.size();
    d.usable_bytes = sh.slot_count * slot_size_;
    d.used_bytes = allocated[i] * slot_size_;
    st.raw_bytes_total += d.raw_capacity_bytes;
    st.usable_bytes_total += d.usable_bytes;
    st.used_bytes_total += d.used_bytes;
    st.devices.push_back(std::move(d));
  }
  return st;
}

std::optional<Capacity> FileStore::capacity() {
  return Capacity{used_slots() * payload_, total_capacity_};
}

}  // namespace vantu::storage::filestore
