// Drive-engine benchmarks: aligned 1 MiB direct I/O through DriveHandle, and B+tree lookups and
// inserts on a warm tree. The I/O target is VANTU_BENCH_DRIVE (a loop device or image file) or
// a 1 GiB image file in /tmp.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "server/src/storage/jbof/device.hpp"

using namespace vantu::storage::jbof;

namespace {

constexpr std::uint64_t kIo = 1 << 20;

struct Target {
  std::string path;
  bool owned = false;
  Target() {
    if (const char* p = std::getenv("VANTU_BENCH_DRIVE")) {
      path = p;
      return;
    }
    path = "/tmp/vantu-jbof-bench.img";
    owned = true;
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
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
  const std::uint64_t slots = h->size_bytes / kIo;
  std::uint64_t i = 0;
  for (auto _ : state) {
    auto r = write_aligned(*h, (i++ % slots) * kIo, buf.data(), kIo);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIo));
}
BENCHMARK(BM_DirectWrite1M)->UseRealTime()->Threads(1)->Threads(4);

void BM_DirectRead1M(benchmark::State& state) {
  auto h = DriveHandle::open(target().path);
  if (!h) {
    state.SkipWithError(h.error().text.c_str());
    return;
  }
  AlignedBuffer buf(kIo);
  const std::uint64_t slots = h->size_bytes / kIo;
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    auto r = read_aligned(*h, (i++ % slots) * kIo, buf.data(), kIo);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kIo));
}
BENCHMARK(BM_DirectRead1M)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
