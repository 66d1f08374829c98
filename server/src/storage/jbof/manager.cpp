#include "server/src/storage/jbof/manager.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>
#include <system_error>
#include <tuple>

#include "common/src/log.hpp"
#include "server/src/metrics/metrics.hpp"

namespace vantu::storage::jbof {

std::string_view index_mode_name(IndexMode m) { return m == IndexMode::BTreeDirect ? "BTreeDirect" : "InMemory"; }

void set_thread_name(std::string_view name) {
  char buf[16] = {};
  const std::size_t n = std::min<std::size_t>(name.size(), 15);
  std::copy_n(name.data(), n, buf);
  (void)pthread_setname_np(pthread_self(), buf);
}

void mark_failed(FailedFlags& failed, const Sender<std::uint64_t>& failure_tx, std::uint64_t d) {
  if (d < failed.size()) failed[d].store(true);
  (void)failure_tx.send(d);
}

DriveWrite DriveWrite::with_owned(AlignedBuffer buf, std::uint64_t len, std::uint64_t key, std::uint32_t slot,
                                  std::uint64_t slot_offset, std::optional<WriteReply::Tx> reply) {
  DriveWrite w;
  w.owned = std::move(buf);
  w.buffer = w.owned.data();
  w.length = len;
  w.reply = std::move(reply);
  w.placement_key = key;
  w.slot = slot;
  w.slot_offset = slot_offset;
  return w;
}

DriveWrite DriveWrite::lent(const void* buf, std::uint64_t len, std::uint64_t key, std::uint32_t slot,
                            std::uint64_t slot_offset, std::optional<WriteReply::Tx> reply) {
  DriveWrite w;
  w.buffer = static_cast<const std::uint8_t*>(buf);
  w.length = len;
  w.reply = std::move(reply);
  w.placement_key = key;
  w.slot = slot;
  w.slot_offset = slot_offset;
  return w;
}

namespace {

constexpr std::uint64_t kMaxBlockSize = 0xFFFFF000;

JbofError invalid_input(std::string text) { return JbofError::from_io(OsError::make(IoKind::InvalidInput, std::move(text))); }

// What a drive is, for telling two listings of one drive apart: a block device by its device
// number, anything else by file system and inode.
std::expected<std::tuple<bool, std::uint64_t, std::uint64_t>, OsError> drive_identity(const DriveHandle& d) {
  struct stat st {};
  if (::fstat(d.raw_fd(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
  if (S_ISBLK(st.st_mode)) return std::tuple<bool, std::uint64_t, std::uint64_t>{true, st.st_rdev, 0};
  return std::tuple<bool, std::uint64_t, std::uint64_t>{false, st.st_dev, st.st_ino};
}

// Everything create refuses before it writes a byte.
std::expected<std::vector<Superblock>, JbofError> plan_layouts(const std::vector<DriveHandle>& drives,
                                                               std::uint64_t block_size) {
  if (block_size == 0 || block_size % kAlign != 0)
    return std::unexpected(invalid_input(fmt::format("block size {} is not a positive multiple of 4096", block_size)));
  // A slot is written in one request whose length the kernel takes as 32 bits.
  if (block_size > kMaxBlockSize)
    return std::unexpected(
        invalid_input(fmt::format("block size {} exceeds the largest single write of {} bytes", block_size, kMaxBlockSize)));
  std::map<std::tuple<bool, std::uint64_t, std::uint64_t>, std::size_t> seen;
  for (std::size_t d = 0; d < drives.size(); ++d) {
    auto id = drive_identity(drives[d]);
    if (!id) return std::unexpected(JbofError::from_io(id.error()));
    auto [it, fresh] = seen.try_emplace(*id, d);
    if (!fresh)
      return std::unexpected(JbofError::with_reason(
          JbofError::Kind::WrongSet, d,
          fmt::format("{} is the same drive as device {} ({}); nothing was written", drives[d].path, it->second,
                      drives[it->second].path)));
  }
  std::vector<Superblock> out;
  out.reserve(drives.size());
  for (std::size_t d = 0; d < drives.size(); ++d) {
    const std::uint64_t size = drives[d].size_bytes;
    if (size < kSuperblockSize)
      return std::unexpected(JbofError::from_device(DeviceError::make_oob(0, kSuperblockSize, size)));
    Superblock sb = Superblock::make(block_size, size, static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(drives.size()));
    if (sb.total_slots == 0) {
      // The metadata, one key page, one slot and the mirror: what the smallest usable layout needs.
      const std::uint64_t need = sb.key_region_offset + KEY_SLOT_BYTES + block_size + kSuperblockSize;
      return std::unexpected(JbofError::from_device(DeviceError::make_oob(0, need, size)));
    }
    out.push_back(sb);
  }
  return out;
}

std::expected<void, JbofError> write_pass(const std::vector<DriveHandle>& drives, std::vector<Superblock>& sbs,
                                          bool pending) {
  for (std::size_t d = 0; d < drives.size(); ++d) {
    Superblock& sb = sbs[d];
    if (pending)
      sb.incompat_features |= kIncompatCreationPending;
    else
      sb.incompat_features &= ~kIncompatCreationPending;
    sb.seal();
    auto buf = AlignedBuffer::try_make(kSuperblockSize);
    if (!buf)
      return std::unexpected(JbofError::from_device(
          DeviceError::make_io(OsError::make(IoKind::OutOfMemory, "failed to allocate aligned write buffer"))));
    const auto bytes = sb.encode();
    std::copy(bytes.begin(), bytes.end(), buf->data());
    if (auto r = write_aligned(drives[d], 0, buf->data(), kSuperblockSize); !r)
      return std::unexpected(JbofError::from_device(r.error()));
    if (auto r = write_aligned(drives[d], mirror_offset(drives[d].size_bytes), buf->data(), kSuperblockSize); !r)
      return std::unexpected(JbofError::from_device(r.error()));
    if (auto r = fdatasync_retry(drives[d].raw_fd()); !r)
      return std::unexpected(JbofError::from_device(DeviceError::make_io(r.error())));
  }
  return {};
}

template <class F>
std::thread spawn_or_die(std::string name, const char* what, F&& body) {
  try {
    std::thread t(std::forward<F>(body));
    // Named from here, so that every thread carries its name once the set is returned.
    char buf[16] = {};
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 15), buf);
    (void)pthread_setname_np(t.native_handle(), buf);
    return t;
  } catch (const std::system_error& e) {
    log::error(kJbofLog, what, {{"error", e.what()}});
    std::fprintf(stderr, "%s: %s\n", what, e.what());
    std::abort();
  }
}

}  // namespace

std::expected<std::unique_ptr<JbofManager>, JbofError> JbofManager::create(
    std::vector<DriveHandle> drives, std::uint64_t block_size, std::shared_ptr<metrics::Metrics> metrics,
    std::uint8_t flap_threshold, std::optional<KeyCheck> key_check, std::shared_ptr<const JbofSeams> seams) {
  if (drives.empty()) return std::unexpected(JbofError::simple(JbofError::Kind::NoDrives));
  if (drives.size() > kMaxDrives) return std::unexpected(JbofError::simple(JbofError::Kind::TooManyDevices, drives.size()));
  auto planned = plan_layouts(drives, block_size);
  if (!planned) return std::unexpected(planned.error());

  SetId set_id{};
  if (RAND_bytes(set_id.data(), static_cast<int>(set_id.size())) != 1) {
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return std::unexpected(JbofError::from_io(OsError::make(IoKind::Os, fmt::format("failed to draw a random set id: {}", text))));
  }

  DriveSetParts parts;
  parts.superblocks = std::move(*planned);
  for (std::size_t d = 0; d < drives.size(); ++d) {
    Superblock& sb = parts.superblocks[d];
    sb.set_id = set_id;
    sb.seal();
    if (key_check) {
      sb.incompat_features |= kIncompatEncrypted;
      sb.key_check = *key_check;
    } else {
      sb.incompat_features &= ~kIncompatEncrypted;
      sb.key_check.fill(0);
    }
    sb.seal();

    auto jfd = open_buffered(drives[d].path);
    if (!jfd) return std::unexpected(JbofError::from_io(jfd.error()));
    auto journal = Journal::create(std::move(*jfd), sb.journal_offset, sb.journal_size);
    if (!journal) return std::unexpected(JbofError::from_io(journal.error()));

    auto freelist = FreeList::make(sb.total_slots);
    if (!freelist) return std::unexpected(invalid_input(freelist.error()));
    auto bitmap = std::make_unique<Bitmap>(sb.total_slots);
    std::vector<std::uint8_t> image = (*freelist)->allocated_bytes();
    image.resize(static_cast<std::size_t>(sb.bitmap_bytes), 0);
    for (std::uint64_t g : {0ull, 1ull})
      if (auto r = write_bitmap_copy(drives[d], sb, g, image); !r) return std::unexpected(JbofError::from_device(r.error()));

    Trees trees;
    for (std::uint64_t off : {sb.btree_offset, sb.key_tree_offset()}) {
      auto tfd = open_buffered(drives[d].path);
      if (!tfd) return std::unexpected(JbofError::from_io(tfd.error()));
      auto t = BTree::create(std::move(*tfd), off, sb.btree_size);
      if (!t) return std::unexpected(JbofError::from_btree(t.error()));
      trees.push_back(std::move(*t));
    }
    // Extent keys are block id and chunk index; the header must say so before anything reopens it.
    trees[0]->set_composite_keys(true);
    if (auto r = trees[0]->flush(); !r) return std::unexpected(JbofError::from_btree(r.error()));

    parts.journals.push_back(std::move(*journal));
    parts.freelists.push_back(std::move(*freelist));
    parts.bitmaps.push_back(std::move(bitmap));
    parts.extent_trees.push_back(std::move(trees[0]));
    parts.key_trees.push_back(std::move(trees[1]));
    parts.bitmap_generations.push_back(1);
  }

  // Everything above must be on the media before any superblock names the drives as one set.
  for (const DriveHandle& d : drives)
    if (auto r = fdatasync_retry(d.raw_fd()); !r)
      return std::unexpected(JbofError::from_device(DeviceError::make_io(r.error())));

  if (auto r = write_pass(drives, parts.superblocks, true); !r) return std::unexpected(r.error());
  if (seams && seams->between_superblock_passes) seams->between_superblock_passes();
  if (auto r = write_pass(drives, parts.superblocks, false); !r) return std::unexpected(r.error());

  log::info(kJbofLog, fmt::format("JBOF storage created: {} drives, {} block size, {} workers/drive, {} total slots per drive",
                                  drives.size(), block_size, kWritersPerDrive, parts.superblocks[0].total_slots));

  parts.devices = std::move(drives);
  parts.block_size = block_size;
  parts.writers_per_drive = kWritersPerDrive;
  parts.metrics = std::move(metrics);
  parts.flap_threshold = flap_threshold == 0 ? kDefaultFlapThreshold : flap_threshold;
  parts.seams = std::move(seams);
  return spawn_workers(std::move(parts));
}

std::unique_ptr<JbofManager> JbofManager::spawn_workers(DriveSetParts parts) {
  const std::uint64_t n = parts.devices.size();
  std::unique_ptr<JbofManager> m(new JbofManager());
  m->drive_count = n;
  m->block_size = parts.block_size;
  m->writers_per_drive = parts.writers_per_drive;
  m->metrics = parts.metrics;
  m->seams = parts.seams;

  if (m->metrics) {
    auto metrics = m->metrics;
    for (auto& j : parts.journals) {
      JournalMetrics jm;
      jm.flush_duration_us = [metrics](std::uint64_t us) { metrics->journal_flush_duration_us->observe(static_cast<double>(us)); };
      jm.space_wait = [metrics] { metrics->journal_space_waits_total->inc(); };
      j->set_metrics(std::move(jm));
    }
    for (auto& t : parts.extent_trees)
      t->set_miss_observer([metrics](std::uint64_t us) { metrics->btree_leaf_miss_us->observe(static_cast<double>(us)); });
    for (auto& f : parts.freelists)
      f->set_allocate_observer([metrics](std::uint64_t us) { metrics->allocate_duration_us->observe(static_cast<double>(us)); });
  }

  m->devices = std::make_shared<const Devices>(std::move(parts.devices));
  m->superblocks = parts.superblocks;
  m->journals = std::make_shared<Journals>(std::move(parts.journals));
  m->bitmaps = std::make_shared<std::vector<std::unique_ptr<Bitmap>>>(std::move(parts.bitmaps));
  m->freelists = std::make_shared<std::vector<std::unique_ptr<FreeList>>>(std::move(parts.freelists));
  m->bitmap_generations = std::make_shared<BitmapGenerations>(n);
  for (std::uint64_t d = 0; d < n && d < parts.bitmap_generations.size(); ++d)
    (*m->bitmap_generations)[d].generation = parts.bitmap_generations[d];
  m->extent_trees = std::make_shared<Trees>(std::move(parts.extent_trees));
  m->key_trees = std::make_shared<Trees>(std::move(parts.key_trees));
  m->direct.assign(n, false);

  m->index = std::make_shared<ExtentIndex>();
  m->drive_hints = std::make_shared<DriveHints>();
  m->chunk_counts = std::make_unique<ShardedMap<std::uint64_t, std::uint64_t, U64Hash>>();
  m->stripe_locks = std::make_shared<std::vector<RwLock>>(kStripeLocks);
  m->transactions = std::make_shared<Transactions>();
  m->extent_inserts = std::make_shared<ExtentQueues>(n);
  m->key_inserts = std::make_shared<KeyQueues>(n);
  m->inflight = std::vector<std::atomic<std::uint64_t>>(n);
  m->failed = std::make_shared<FailedFlags>(n);
  m->failure_registry = std::make_shared<SharedFailureRegistry>();
  m->failure_registry->registry.entries = std::move(parts.registry_entries);
  m->failure_registry->registry.flap_threshold = parts.flap_threshold == 0 ? kDefaultFlapThreshold : parts.flap_threshold;
  m->drive_epochs.assign(n, 0);
  m->trim_lock = std::make_shared<std::mutex>();
  m->trim_generations = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(n);
  m->trim_stop = std::make_shared<std::atomic<bool>>(false);
  m->trim_done = std::make_shared<std::atomic<bool>>(false);
  m->checkpoint_stop = std::make_shared<std::atomic<bool>>(false);
  m->failure_stop = std::make_shared<std::atomic<bool>>(false);
  m->checkpoint_lock = std::make_shared<std::mutex>();
  m->metadata_flush_failed = std::make_shared<std::atomic<bool>>(false);

  auto [failure_tx, failure_rx] = make_channel<std::uint64_t>();
  m->failure_tx = failure_tx;

  m->writers.reserve(n * m->writers_per_drive);
  for (std::uint64_t d = 0; d < n; ++d) {
    for (std::uint64_t w = 0; w < m->writers_per_drive; ++w) {
      auto [tx, rx] = make_channel<DriveWrite>();
      WriterParams p;
      p.drive = d;
      p.writer = w;
      p.fd = (*m->devices)[d].raw_fd();
      const Superblock sb = m->superblocks[d];
      p.block_size = sb.block_size;
      p.data_offset = sb.data_offset;
      p.failed = m->failed;
      p.failure_tx = failure_tx;
      p.rx = std::move(rx);
      p.metrics = m->metrics;
      p.stats = std::make_shared<WriterStats>();
      p.seams = m->seams;
      auto stats = p.stats;
      std::thread t = spawn_or_die(fmt::format("jbof-{}-writer-{}", d, w), "failed to spawn writer thread",
                                   [p = std::move(p)]() mutable { writer_loop(std::move(p)); });
      m->writers.push_back(Writer{std::move(tx), std::move(t), std::move(stats)});
    }
  }

  auto [trim_tx, trim_rx] = make_channel<TrimRequest>();
  m->trim_tx = std::move(trim_tx);
  {
    TrimContext c;
    c.failure_tx = failure_tx;
    c.superblocks = m->superblocks;
    c.devices = m->devices;
    c.freelists = m->freelists;
    c.failed = m->failed;
    c.trim_generations = m->trim_generations;
    c.trim_lock = m->trim_lock;
    c.metrics = m->metrics;
    c.seen_generations.assign(n, 0);
    c.rx = std::move(trim_rx);
    c.stop = m->trim_stop;
    c.done = m->trim_done;
    c.seams = m->seams;
    m->trim_worker = spawn_or_die("jbof-trim-worker", "failed to spawn trim worker",
                                  [c = std::move(c)]() mutable { trim_loop(std::move(c)); });
  }
  {
    CheckpointContext c = m->checkpoint_context();
    m->checkpoint_worker = spawn_or_die("jbof-checkpoint-worker", "failed to spawn checkpoint worker",
                                        [c = std::move(c), tx = failure_tx, stop = m->checkpoint_stop]() mutable {
                                          checkpoint_loop(std::move(c), std::move(tx), std::move(stop));
                                        });
  }
  {
    FailureContext c;
    c.rx = std::move(failure_rx);
    c.registry = m->failure_registry;
    c.stop = m->failure_stop;
    c.devices = m->devices;
    c.failed = m->failed;
    m->failure_worker = spawn_or_die("jbof-failure-worker", "failed to spawn failure worker",
                                     [c = std::move(c)]() mutable { failure_loop(std::move(c)); });
  }
  return m;
}

CheckpointContext JbofManager::checkpoint_context() const {
  CheckpointContext c;
  c.superblocks = superblocks;
  c.journals = journals;
  c.extent_trees = extent_trees;
  c.key_trees = key_trees;
  c.freelists = freelists;
  c.extent_inserts = extent_inserts;
  c.key_inserts = key_inserts;
  c.devices = devices;
  c.failed = failed;
  c.bitmap_generations = bitmap_generations;
  c.checkpoint_lock = checkpoint_lock;
  c.metadata_flush_failed = metadata_flush_failed;
  c.transactions = transactions;
  c.seams = seams;
  return c;
}

void JbofManager::checkpoint_now() const { jbof_checkpoint(checkpoint_context(), failure_tx); }

JbofManager::~JbofManager() {
  if (!abandoned)
    if (auto r = shutdown_set(); !r) log::error(kJbofLog, fmt::format("Failed to flush metadata on drop: {}", r.error().message()));
  if (trim_worker.joinable()) trim_stop->store(true);
  if (checkpoint_worker.joinable()) checkpoint_stop->store(true);
  if (failure_worker.joinable()) failure_stop->store(true);
  for (Writer& w : writers) {
    w.tx.reset();
    if (w.thread.joinable()) w.thread.join();
  }
  writers.clear();
  trim_tx.reset();
  if (trim_worker.joinable()) trim_worker.join();
  if (checkpoint_worker.joinable()) checkpoint_worker.join();
  if (failure_worker.joinable()) failure_worker.join();
}

void JbofManager::flush_trims() const {
  if (!trim_tx) return;
  auto [tx, rx] = FlushReply::make();
  TrimRequest r;
  r.kind = TrimRequest::Kind::Flush;
  r.reply = std::move(tx);
  if (!trim_tx->send(std::move(r))) return;
  (void)rx.wait();
}

std::uint64_t JbofManager::dirty_queue_depth() const {
  std::uint64_t n = 0;
  for (const auto& q : *extent_inserts) n += q.size();
  return n;
}

namespace {
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

DriveSetStatus JbofManager::device_status() const {
  DriveSetStatus s;
  s.drive_count = drive_count;
  s.block_size = block_size;
  s.drives.reserve(drive_count);
  for (std::uint64_t i = 0; i < drive_count; ++i) {
    const FreeList& fl = *(*freelists)[i];
    const std::uint64_t total = fl.total();
    const std::uint64_t free = fl.free_count();
    const std::uint64_t alloc = free > total ? 0 : total - free;
    const DriveHandle& dev = (*devices)[i];
    DriveStatus d;
    d.path = dev.path;
    d.device_id = i;
    d.total_slots = total;
    d.allocated_slots = alloc;
    d.raw_capacity_bytes = dev.size_bytes;
    d.usable_bytes = total * block_size;
    d.used_bytes = alloc * block_size;
    d.failed = (*failed)[i].load();
    s.total_slots += total;
    s.allocated_slots += alloc;
    s.free_slots += free;
    s.failed_drives += d.failed ? 1 : 0;
    s.raw_bytes += d.raw_capacity_bytes;
    s.usable_bytes += d.usable_bytes;
    s.used_bytes += d.used_bytes;
    s.freelist_retries = sat_add(s.freelist_retries, fl.cas_retries());
    s.cache_hits = sat_add(s.cache_hits, (*extent_trees)[i]->cache_hits());
    s.cache_misses = sat_add(s.cache_misses, (*extent_trees)[i]->cache_misses());
    s.drives.push_back(std::move(d));
  }
  s.block_count = mode == IndexMode::BTreeDirect ? s.allocated_slots : index->size();
  return s;
}

}  // namespace vantu::storage::jbof
