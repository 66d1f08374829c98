#include "common/src/file_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;

struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/vantu-file-lock-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    path = name;
  }
  ~TempFile() { ::unlink(path.c_str()); }
  int open() const { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }
};

TEST(FileLock, FreeLockIsTakenAndAHeldOneRefusedOnceThePatienceIsOut) {
  TempFile f;
  const int holder = f.open(), other = f.open();
  ASSERT_GE(holder, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(vantu::file_lock::lock_exclusive(holder, 0ms), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vantu::file_lock::lock_exclusive(other, 50ms), EWOULDBLOCK);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ::close(holder);  // the holder goes: the lock is free at once
  EXPECT_EQ(vantu::file_lock::lock_exclusive(other, 0ms), 0);
  ::close(other);
}

TEST(FileLock, NotAFileLockIsTheDescriptorsOwnError) {
  EXPECT_EQ(vantu::file_lock::lock_exclusive(-1, 1000ms), EBADF);
}

}  // namespace
