// The offline `vantu drive` commands and the drive opening that they share with `vantu setup`:
// a writer opens a block device exclusively and refuses a drive that is mounted or held open by
// another process (a running server), before anything is written.
//
// This folder, drive/: the offline `vantu drive` commands and their dispatcher. It includes
// common/, storage/ and, of main_linux/, the command records only (the dispatcher also calls
// drivebench/'s entry point through commands.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/src/error.hpp"
#include "server/src/main_linux/cli_args.hpp"
#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/fsck.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::main_linux {

// `drive bench`: the storage benchmarks' entry point.
vantu::Status run_drive_bench(DriveBenchCommand command);

// The metadata of `path` must be readable ("drive does not exist: {}"); then it is opened
// read-write with direct I/O and its size taken ("failed to open drive {}"). With `exclusive` a
// block device is opened with O_EXCL and a drive that is mounted or open in another process is
// refused with "... is in use".
vantu::Result<storage::jbof::DriveHandle> open_drive_offline(const std::string& path, bool exclusive = false);

// Opens `path` read-write with direct I/O and takes its size, without the existence check; the
// error is the operating system's. `exclusive` as above (the in-use refusal is its own error).
vantu::Result<storage::jbof::DriveHandle> open_drive(const std::string& path, bool exclusive);

// Another process holding `path` (the same inode, or for a block device the same device) open:
// "pid (name)", else nothing. The calling process is not counted.
std::optional<std::string> drive_holder(const std::string& path);

// A valid superblock with its 4 KiB image, or nothing when no copy decodes. A copy written by a
// newer release is refused ("{} was written by a newer release ({}); leaving it untouched").
struct SuperblockCopy {
  storage::jbof::Superblock sb;
  std::array<std::uint8_t, storage::jbof::kSuperblockSize> image{};
};
vantu::Result<std::optional<SuperblockCopy>> check_drive_version(const std::string& path, std::uint64_t size, int fd);

// `reset`: in place, or a blank replacement with `--peer` and `--position`.
vantu::Status reset_drive(const drive::Reset& cmd);
// `health`: the snapshot from the superblock, the bitmap and sysfs, as text or JSON.
vantu::Status print_health(const drive::Health& cmd);

// `verify` and `fsck`: prints the report and fails when an unrepaired error remains.
vantu::Status print_fsck_report(const std::string& path, bool repair, bool scan_data, bool json);

// The report in its two output forms, each ending with a line feed.
std::string render_fsck_text(const storage::jbof::FsckReport& report);
std::string render_fsck_json(const storage::jbof::FsckReport& report);

}  // namespace vantu::main_linux
