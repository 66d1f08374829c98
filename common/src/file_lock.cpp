#include "common/src/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace vantu::file_lock {

int lock_exclusive(int fd, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vantu::file_lock
