// Fixtures of the setup and drive command tests: `setup` runs with its own environment and
// output files, and a child process that holds a drive open the way a running server does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/src/drive/drive_cmd.hpp"
#include "server/src/setup/setup.hpp"
#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::main_linux::testing {

namespace jt = vantu::storage::jbof::testing;

inline std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::string s;
  std::rewind(f);
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

struct SetupRun {
  vantu::Status status;
  std::string out;
  std::string err;
};

// Runs `setup` with only the variables in `env` set; standard output and error go to files.
inline SetupRun run_setup(const std::vector<std::string>& drives, std::map<std::string, std::string> env = {},
                          bool force = false, bool idempotent = false, bool encrypt = false,
                          std::uint64_t shard_size = 64, std::string sysfs_root = "/nonexistent-sysfs") {
  SetupArgs a;
  for (const auto& d : drives) a.drives.emplace_back(d);
  a.force = force;
  a.idempotent = idempotent;
  a.encrypt = encrypt;
  a.shard_size = shard_size;
  setup::Options o;
  o.env = [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  o.sysfs_root = sysfs_root;
  o.out = std::tmpfile();
  o.err = std::tmpfile();
  SetupRun r{setup::run_with(a, o), slurp(o.out), slurp(o.err)};
  std::fclose(o.out);
  std::fclose(o.err);
  return r;
}

inline std::string error_text(const vantu::Status& s) { return s ? std::string() : s.error().render(); }

// A child process with `path` open (or, with `mapped`, only mapped: its descriptor closed), until
// destroyed.
class Holder {
 public:
  explicit Holder(const std::string& path, bool mapped = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) ::_exit(1);
      if (mapped) {
        if (::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
      }
      for (;;) ::pause();
    }
    // Bounded wait until the child's descriptor is visible.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!drive_holder(path) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Holder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace vantu::main_linux::testing
