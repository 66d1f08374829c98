// Kills a writer process in the middle of its work and checks what a reopened store serves: every
// value whose write had returned, exactly, and nothing of a write that was cut short.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "server/src/storage/file_store.hpp"
#include "server/src/storage/file_store_crash_layout.hpp"

namespace vantu::storage::filestore {
namespace {

struct Transcript {
  std::map<std::uint64_t, std::uint64_t> committed;  // id -> seed of the last finished write
  std::optional<std::pair<std::uint64_t, std::uint64_t>> in_flight;  // started, not done
  std::optional<std::uint64_t> freeing;                             // free started, not finished
  std::optional<std::uint64_t> partial;                             // id paused halfway
  std::size_t first_done = 0;
  std::size_t later_lines = 0;

  // A new writer run over the same store: what the last one left is known, nothing is under way.
  void begin_round() {
    in_flight.reset();
    freeing.reset();
    partial.reset();
    first_done = 0;
    later_lines = 0;
  }

  void apply(const std::string& line) {
    std::istringstream in(line);
    std::string what;
    std::uint64_t id = 0, seed = 0;
    in >> what >> id >> seed;
    if (what == "start") {
      in_flight = {id, seed};
    } else if (what == "done") {
      committed[id] = seed;
      in_flight.reset();
      if (id == seed && id <= crash::kFirstValues) ++first_done;
    } else if (what == "partial") {
      partial = id;
    } else if (what == "free") {
      freeing = id;
    } else if (what == "freed") {
      committed.erase(id);
      freeing.reset();
    }
    if (first_done == crash::kFirstValues && what != "done") ++later_lines;
  }
};

class FileStoreCrash : public ::testing::Test {
 protected:
  // Runs the writer until `stop` says so (or it pauses), kills it and returns what it reported.
  void run_and_kill(Transcript& t, long pause_at, std::size_t kill_after_lines, std::uint64_t base) {
    t.begin_round();
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      const std::string pause = std::to_string(pause_at), first = std::to_string(base);
      ::execl(FILE_STORE_CRASH_CHILD, FILE_STORE_CRASH_CHILD, dir_.path().c_str(), pause.c_str(), first.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string buf;
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto consume = [&](bool all) {
      for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        t.apply(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        if (!all && !killed && (t.partial || t.later_lines >= kill_after_lines)) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
      }
    };
    char chunk[4096];
    for (;;) {
      if (!killed && std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "writer did not reach the kill point in time";
        ::kill(pid, SIGKILL);
        killed = true;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;  // the writer is gone and every line it wrote has been read
      buf.append(chunk, static_cast<std::size_t>(n));
      consume(killed);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer exited with status " << status;
  }

  // Checks the reopened store against the transcript, then records in it what the store now holds
  // for the one write or free that was under way.
  void check_recovery(Transcript& t, bool strict_partial) {
    auto opened = FileStore::open(crash::shard_specs(dir_.path().string()), crash::kSlotSize, false, KeyCheck{});
    ASSERT_TRUE(opened) << opened.error().message();
    FileStore& st = **opened;
    ASSERT_GE(t.first_done, crash::kFirstValues);
    std::set<std::uint64_t> expected_ids;
    for (const auto& [id, seed] : t.committed) {
      const bool uncertain = (t.in_flight && t.in_flight->first == id) || t.freeing == id;
      if (uncertain) continue;
      expected_ids.insert(id);
      SCOPED_TRACE(id);
      auto got = st.read(id, 0);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, crash::value(seed));
    }
    std::uint64_t slots = 0;
    std::set<std::uint64_t> survivors;
    const auto recovered = st.recovered_blocks().value();
    for (const auto& rec : recovered) {
      SCOPED_TRACE(rec.block_id);
      slots += st.chain_of(rec.block_id)->size();
      const auto value = st.read(rec.block_id, 0).value();
      if (expected_ids.count(rec.block_id)) {
        EXPECT_EQ(rec.key, crash::key(rec.block_id));
        continue;
      }
      // Only the write or free under way when the writer died may show up beyond the finished ones,
      // and then exactly as one of its whole values.
      const bool is_free = t.freeing == rec.block_id;
      const bool is_flight = t.in_flight && t.in_flight->first == rec.block_id;
      ASSERT_TRUE(is_free || is_flight) << "unexpected block recovered";
      if (strict_partial) {
        ASSERT_NE(t.partial, rec.block_id) << "a half-written upload was recovered";
      }
      std::vector<std::vector<std::uint8_t>> allowed;
      if (auto it = t.committed.find(rec.block_id); it != t.committed.end())
        allowed.push_back(crash::value(it->second));
      if (is_flight) allowed.push_back(crash::value(t.in_flight->second));
      const auto match = std::find(allowed.begin(), allowed.end(), value);
      EXPECT_TRUE(match != allowed.end()) << "recovered bytes match no whole value (" << value.size() << " bytes)";
      if (is_flight && match != allowed.end() && *match == crash::value(t.in_flight->second))
        t.committed[rec.block_id] = t.in_flight->second;
      survivors.insert(rec.block_id);
    }
    for (auto id : {t.in_flight ? std::optional(t.in_flight->first) : std::nullopt, t.freeing})
      if (id && !survivors.count(*id)) t.committed.erase(*id);
    // Slots of dropped chains are free again, not leaked.
    EXPECT_EQ(st.used_slots(), slots);
  }

  testing::ScratchDir dir_;
};

TEST_F(FileStoreCrash, KilledHalfwayThroughAnUploadRecoversEveryFinishedValue) {
  Transcript t;
  run_and_kill(t, /*pause_at=*/20, /*kill_after_lines=*/~std::size_t{0}, /*base=*/1000);
  ASSERT_TRUE(t.partial);
  check_recovery(t, /*strict_partial=*/true);
}

TEST_F(FileStoreCrash, KilledAtRandomPointsRecoversExactlyTheFinishedValues) {
  // Several deaths of one store: each reopen must cope with whatever the previous one left.
  Transcript t;
  for (std::size_t round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    run_and_kill(t, /*pause_at=*/-1, /*kill_after_lines=*/40 + 97 * round, /*base=*/1000 + 100000 * round);
    check_recovery(t, /*strict_partial=*/false);
  }
}

}  // namespace
}  // namespace vantu::storage::filestore
