// Drive-engine benchmarks: aligned 1 MiB direct I/O through DriveHandle, and B+tree lookups and
// inserts on a warm tree. The I/O target is VANTU_BENCH_DRIVE (a loop device or image file) or
// a 1 GiB image file in /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>
#include <cstring>
#include <random>
#include <string>

#include "server/src/storage/jbof/btree.hpp"
#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/journal.hpp"

using namespace vantu::storage::jbof;

namespace {

// Direct I/O, B+tree and journal benchmarks take their file, tree or journal from function-local
// statics. Each fixture is therefore built by the first benchmark that asks for it, shared by
// every later run and thread, and destroyed at process exit, when the files created in /tmp are
// unlinked. A fixture that cannot be built aborts the process, while a failure inside a benchmark
// is reported on that benchmark alone. State carries over between runs: inserts change the tree
// that lookups use, and the journal keeps its position and sync count.
constexpr std::uint64_t kIo = 1 << 20;

struct Target {
  std::string path;
  // Set only for the /tmp image, so that a drive or image named by the environment is not unlinked
  // at exit.
  bool owned = false;
  Target() {
    if (const char* p = std::getenv("VANTU_BENCH_DRIVE")) {
      path = p;
      return;
    }
    path = "/tmp/vantu-jbof-bench.img";
    owned = true;
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    // posix_fallocate returns the error number itself, so any nonzero result is a failure.
    if (fd < 0 || ::posix_fallocate(fd, 0, 1ull << 30) != 0) std::abort();
    ::close(fd);
  }
  ~Target() {
    if (owned) ::unlink(path.c_str());
  }
};

Target& target() {
  static Target t;
  return t;
}

void BM_DirectWrite1M(benchmark::State& state) {
  auto h = DriveHandle::open(target().path);
  if (!h) {
    state.SkipWithError(h.error().text.c_str());
    return;
  }
  AlignedBuffer buf(kIo);
  std::memset(buf.data(), 0x5A, kIo);
  // Whole 1 MiB slots, so a tail shorter than that is not touched. 1 GiB gives 1024 slots, and i =
  // 1024 wraps to offset 0. The target must hold at least one slot, because this is the divisor
  // below.
  const std::uint64_t slots = h->size_bytes / kIo;
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Overwrites the target from offset 0. Each thread counts from 0, so threads may write the
    // same slot, always with the same bytes.
    auto r = write_aligned(*h, (i++ % slots) * kIo, buf.data(), kIo);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIo));
}
// Rates use wall time, since a thread waiting for the drive uses little CPU time.
BENCHMARK(BM_DirectWrite1M)->UseRealTime()->Threads(1)->Threads(4);

void BM_DirectRead1M(benchmark::State& state) {
  auto h = DriveHandle::open(target().path);
  if (!h) {
    state.SkipWithError(h.error().text.c_str());
    return;
  }
  AlignedBuffer buf(kIo);
  const std::uint64_t slots = h->size_bytes / kIo;
  // Spreads the starting slots: threads 0 to 3 begin at 0, 97, 194 and 291, modulo the slot count.
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = read_aligned(*h, (i++ % slots) * kIo, buf.data(), kIo);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIo));
}
BENCHMARK(BM_DirectRead1M)->UseRealTime()->Threads(1)->Threads(4);

// A tree of 1M extents, opened with a cache that holds every page and warmed as the drive opener
// warms it.
struct Tree {
  static constexpr std::uint64_t kExtents = 1'000'000;
  std::string path = "/tmp/vantu-jbof-bench-tree.img";
  std::unique_ptr<BTree> tree;
  std::vector<std::uint64_t> keys;
  Tree() {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 1ull << 30) != 0) std::abort();
    ::close(fd);
    auto t = BTree::create(*open_buffered(path), 0, 0);
    if (!t) std::abort();
    (*t)->set_composite_keys(true);
    std::mt19937_64 rng(7);
    keys.resize(kExtents);
    for (std::uint64_t i = 0; i < kExtents; ++i) keys[i] = i;
    // The fixed seed repeats one scattered insert order, instead of filling the tree in ascending
    // order.
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::uint64_t b : keys) {
      BTreeEntry e{b, static_cast<std::uint32_t>(b), 4096, b, 0, 0, 0, 0};
      if (!(*t)->insert(e)) std::abort();
    }
    // The flush must come before the reset, because the tree is read back from the file below.
    if (!(*t)->flush()) std::abort();
    t->reset();
    auto o = BTree::open(*open_buffered(path), 0, 65536);
    if (!o) std::abort();
    tree = std::move(*o);
    // The flag was set on the tree just destroyed, so the reopened one needs it again before any
    // lookup.
    tree->set_composite_keys(true);
    auto internal = tree->warm_internal();
    if (!internal) std::abort();
    // Leaves get what the internal pages left of the 65536.
    tree->warm_leaves(65536 - *internal);
  }
  ~Tree() { ::unlink(path.c_str()); }
};

// Callers ask for the tree before their timed loop, so building it is not measured.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_BTreeLookupWarm(benchmark::State& state) {
  Tree& t = tree();
  std::mt19937_64 rng(static_cast<std::uint64_t>(state.thread_index()) + 1);
  for (auto _ : state) {
    auto r = t.tree->find(*extent_key(rng() % Tree::kExtents, 0));
    // Every drawn block was inserted, so a missing entry counts as a failure just like an error.
    if (!r || !*r) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BTreeLookupWarm)->UseRealTime()->Threads(1)->Threads(4);

void BM_BTreeInsertWarm(benchmark::State& state) {
  Tree& t = tree();
  std::mt19937_64 rng(99);
  for (auto _ : state) {
    // Half replace an existing extent, half add a new chunk index to an existing block.
    const std::uint64_t b = rng() % Tree::kExtents;
    // Repeated draws replace earlier inserts, so the tree stops growing at two chunks per block,
    // two million extents.
    BTreeEntry e{b, static_cast<std::uint32_t>(b), 8192, b, 0, 0, static_cast<std::uint32_t>(rng() % 2), 0};
    if (!t.tree->insert(e)) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BTreeInsertWarm)->UseRealTime();

// Urgent appends from many threads: group commit shares one fdatasync among concurrent callers.
struct JournalFixture {
  std::string path = "/tmp/vantu-jbof-bench-journal.img";
  std::unique_ptr<Journal> journal;
  JournalFixture() {
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    // 17 MiB holds the 16 MiB journal and the 4096 passed before it.
    if (fd < 0 || ::ftruncate(fd, 17 << 20) != 0) std::abort();
    ::close(fd);
    auto j = Journal::create(*open_buffered(path), 4096, 16 << 20);
    if (!j) std::abort();
    journal = std::move(*j);
  }
  ~JournalFixture() { ::unlink(path.c_str()); }
};

JournalFixture& journal() {
  static JournalFixture j;
  return j;
}

void BM_JournalUrgentAppend(benchmark::State& state) {
  Journal& j = *journal().journal;
  // The journal outlives each run, so earlier syncs are subtracted.
  const std::uint64_t syncs0 = j.fsync_count();
  JournalRecord r;
  r.op = JournalOp::ExtentWritten;
  for (auto _ : state) {
    // Keep the ring from filling: the benchmark has no checkpoint of its own.
    if (j.head() - j.tail() > j.capacity() / 2) (void)j.checkpoint(j.head());
    if (!j.append_urgent(r, 0, 0, Journal::Clock::now() + std::chrono::seconds(10))) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Counters are summed over threads, so only one may set this. With 64 threads, 1000 iterations
  // each and 2000 syncs, it is 2000 / 64000 = 0.03125.
  if (state.thread_index() == 0)
    state.counters["fsyncs_per_record"] = benchmark::Counter(
        static_cast<double>(j.fsync_count() - syncs0) / static_cast<double>(state.iterations() * state.threads()));
}
BENCHMARK(BM_JournalUrgentAppend)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);

}  // namespace

BENCHMARK_MAIN();
