// Writer process for the file-store crash test: it stores values and reports each step on stdout
// until the test kills it.
//
//   file_store_crash_child <dir> <pause-at> <first-new-id>
//
// 200 values are written first ("done <id> <seed>" once a write and its key have returned). Then
// it keeps going with new values, rewrites of earlier ones and chunked uploads, announcing each with
// "start <id> <seed>". The chunked upload number <pause-at> (when not negative) stops halfway with
// "partial <id> <seed>" and sleeps, so the test can kill it while a value is half written. New
// values are freed again 64 steps later ("free <id>", then "freed <id>").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/src/storage/file_store.hpp"
#include "server/src/storage/file_store_crash_layout.hpp"

using namespace vantu::storage::filestore;

namespace {

void say(const char* what, std::uint64_t id, std::uint64_t seed) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s %llu %llu\n", what, static_cast<unsigned long long>(id),
                              static_cast<unsigned long long>(seed));
  // One write per line: the test reads whatever lines were complete when the process died.
  if (::write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) != n) std::_Exit(3);
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "crash child: %s\n", why.c_str());
  std::_Exit(2);
}

void put(FileStore& st, std::uint64_t id, std::uint64_t seed) {
  const auto v = crash::value(seed);
  if (auto r = st.write(id, v); !r) die(r.error());
  const auto key = crash::key(id);
  if (auto r = st.register_key(id, key, v.size()); !r) die(r.error());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: file_store_crash_child <dir> <pause-at> <first-new-id>");
  const std::string dir = argv[1];
  const long pause_at = std::strtol(argv[2], nullptr, 10);
  const std::uint64_t base = std::strtoull(argv[3], nullptr, 10);
  auto shard_specs = crash::shard_specs(dir);
  auto opened = FileStore::open(shard_specs, crash::kSlotSize, false, KeyCheck{});
  if (!opened) die(opened.error().message());
  FileStore& st = **opened;

  for (std::uint64_t i = 1; i <= crash::kFirstValues; ++i) {
    put(st, i, i);
    say("done", i, i);
  }
  long chunked = 0;
  for (std::uint64_t j = 0;; ++j) {
    const std::uint64_t seed = base * 7 + j;
    if (j % 4 == 1) {
      const std::uint64_t id = (j * 7) % crash::kFirstValues + 1;  // rewrite of an earlier value
      say("start", id, seed);
      put(st, id, seed);
      say("done", id, seed);
    } else if (j % 4 == 3) {
      const std::uint64_t id = base + j;
      const auto v = crash::value(seed);
      say("start", id, seed);
      const auto key = crash::key(id);
      if (auto r = st.allocate(id, key, v.size()); !r) die(r.error());
      const std::size_t half = v.size() / 2;
      if (auto r = st.write_at(id, 0, std::span(v).first(half)); !r) die(r.error());
      if (chunked++ == pause_at) {
        say("partial", id, seed);
        ::sleep(30);  // the test kills us here
        die("not killed");
      }
      if (auto r = st.write_at(id, half, std::span(v).subspan(half)); !r) die(r.error());
      say("done", id, seed);
    } else {
      const std::uint64_t id = base + j;
      say("start", id, seed);
      put(st, id, seed);
      say("done", id, seed);
    }
    // Keep the store from filling up: drop new values again after a while.
    if (j >= 64 && (j - 64) % 4 != 1) {
      const std::uint64_t old = base + j - 64;
      say("free", old, 0);
      if (auto r = st.free(old); !r || !*r) die("free failed");
      say("freed", old, 0);
    }
  }
}
