// An exclusive lock on an open file, for a file that belongs to one process for its life.
#pragma once

#include <chrono>

namespace vantu::file_lock {

// Takes an exclusive flock on `fd` without blocking on a live holder: 0, or the errno of the last
// attempt (EWOULDBLOCK while another open file holds the lock). A process that was just killed can
// keep its locks for some tens of milliseconds after it was reaped, while the kernel drops its last
// references to its files, so a refusal is tried again for up to `patience` before it stands: a
// server restarted at once after a crash must not take its own corpse for a running server.
int lock_exclusive(int fd, std::chrono::milliseconds patience = std::chrono::milliseconds(1000));

}  // namespace vantu::file_lock
