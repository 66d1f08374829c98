#include "server/src/drive/drive_cmd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/src/log.hpp"
#include "server/src/storage/jbof/bitmap.hpp"
#include "server/src/storage/jbof/format.hpp"
#include "server/src/storage/jbof/registry.hpp"

namespace vantu::main_linux {

namespace jb = vantu::storage::jbof;

namespace {

constexpr std::string_view kTarget = "vantu::main_linux";

vantu::Status write_stdout(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return vantu::fail(vantu::Error::os(errno, "failed to write to standard output"));
  return {};
}

std::string in_use_message(const std::string& path, const std::string& holder) {
  return fmt::format(
      "{} is in use{}; stop the server (or unmount the drive) first — nothing was written", path,
      holder.empty() ? " (mounted, or held open exclusively by another program)" : fmt::format(" by process {}", holder));
}

std::string process_name(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

// Whether /proc/<pid>/maps lists a mapping of the file (device "major:minor" in hex, inode).
bool maps_file(const std::string& pid, const struct stat& target) {
  std::ifstream in("/proc/" + pid + "/maps");
  const std::string dev = fmt::format("{:02x}:{:02x}", major(target.st_dev), minor(target.st_dev));
  const std::string ino = std::to_string(target.st_ino);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string range, perms, offset, d, i;
    if (!(ss >> range >> perms >> offset >> d >> i)) continue;
    if (i == ino && d == dev) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> drive_holder(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) != 0) return std::nullopt;
  const bool block = S_ISBLK(target.st_mode);
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<std::string> found;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (!e) break;
    const std::string pid = e->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;  // gone, or not ours to look at
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0) continue;
      const bool same = block ? (S_ISBLK(st.st_mode) && st.st_rdev == target.st_rdev)
                              : (st.st_dev == target.st_dev && st.st_ino == target.st_ino);
      if (same) {
        found = fmt::format("{} ({})", pid, process_name(pid));
        break;
      }
    }
    ::closedir(fds);
    // A file can stay mapped after its descriptor was closed (the file store does that).
    if (!found && !block && maps_file(pid, target)) found = fmt::format("{} ({})", pid, process_name(pid));
  }
  ::closedir(proc);
  return found;
}

vantu::Result<jb::DriveHandle> open_drive(const std::string& path, bool exclusive) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return vantu::fail(vantu::Error::os(errno));
  // O_EXCL on a block device fails with EBUSY while it is mounted or claimed; it means nothing for
  // other files, where only the process scan below can tell.
  int flags = O_RDWR | O_DIRECT | O_CLOEXEC;
  if (exclusive && S_ISBLK(st.st_mode)) flags |= O_EXCL;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (exclusive && err == EBUSY) return vantu::fail(in_use_message(path, ""));
    return vantu::fail(vantu::Error::os(err));
  }
  jb::DriveHandle h;
  h.path = path;
  h.fd = jb::UniqueFd(fd);
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) return vantu::fail(vantu::Error::os(errno));
  if (S_ISREG(fst.st_mode)) {
    h.size_bytes = static_cast<std::uint64_t>(fst.st_size);
    // A server holds an flock on each drive file for its life; the lock goes with the handle.
    if (exclusive && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return vantu::fail(in_use_message(path, drive_holder(path).value_or("")));
      return vantu::fail(vantu::Error::os(errno));
    }
  } else {
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return vantu::fail(vantu::Error::os(errno));
    h.size_bytes = size;
    h.is_block_device = true;
  }
  if (exclusive) {
    // A short-lived opener (losetup or blkid probing devices, lsblk) is not a holder: only a
    // process seen in every scan over about 100 ms makes the drive "in use".
    std::optional<std::string> holder = drive_holder(path);
    for (int i = 0; holder && i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (drive_holder(path) != holder) holder.reset();
    }
    if (holder) return vantu::fail(in_use_message(path, *holder));
  }
  return h;
}

vantu::Result<jb::DriveHandle> open_drive_offline(const std::string& path, bool exclusive) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return vantu::fail(fmt::format("drive does not exist: {}", path));
  auto h = open_drive(path, exclusive);
  if (!h) {
    if (h.error().message().find(" is in use") != std::string::npos) return h;
    h.error().context(fmt::format("failed to open drive {}", path));
  }
  return h;
}

vantu::Result<std::optional<SuperblockCopy>> check_drive_version(const std::string& path, std::uint64_t size, int fd) {
  std::vector<std::array<std::uint8_t, jb::kSuperblockSize>> copies;
  auto buf = jb::AlignedBuffer::try_make(jb::kSuperblockSize);
  if (!buf) return vantu::fail("failed to allocate aligned read buffer");
  auto read_copy = [&](std::uint64_t offset) -> vantu::Status {
    if (!jb::read_aligned(size, fd, offset, buf->data(), jb::kSuperblockSize)) return {};  // left out
    if (auto reason = jb::check_compat(buf->data()))
      return vantu::fail(fmt::format("{} was written by a newer release ({}); leaving it untouched", path, *reason));
    auto& c = copies.emplace_back();
    std::copy_n(buf->data(), jb::kSuperblockSize, c.begin());
    return {};
  };
  if (auto r = read_copy(0); !r) return std::unexpected(r.error());
  if (size >= 2 * jb::kSuperblockSize) {
    if (auto r = read_copy(jb::mirror_offset(size)); !r) return std::unexpected(r.error());
  }
  for (const auto& c : copies) {
    if (auto sb = jb::Superblock::decode(c.data(), c.size())) return std::optional<SuperblockCopy>(SuperblockCopy{*sb, c});
  }
  return std::optional<SuperblockCopy>{};
}

// ---- reset -----------------------------------------------------------------------------------

vantu::Status reset_drive(const drive::Reset& cmd) {
  const std::string path = cmd.path.string();
  auto drive = open_drive_offline(path, true);
  if (!drive) return std::unexpected(drive.error());
  auto own = check_drive_version(path, drive->size_bytes, drive->raw_fd());
  if (!own) return std::unexpected(own.error());
  const bool replacement = cmd.peer.has_value() && cmd.position.has_value();

  std::uint32_t device_id = 0, num_devices = 0;
  std::uint64_t block_size = 0;
  jb::SetId set_id{};
  std::optional<jb::KeyCheck> key_check;
  auto take = [&](const jb::Superblock& sb) {
    num_devices = sb.num_devices;
    block_size = sb.block_size;
    set_id = sb.set_id;
    if (sb.encrypted()) key_check = sb.key_check;
  };
  if (own->has_value()) {
    if (replacement)
      return vantu::fail(fmt::format(
          "{} already belongs to a set; --peer and --position are only for a blank replacement drive", path));
    take((*own)->sb);
    device_id = (*own)->sb.device_id;
  } else {
    if (!replacement)
      return vantu::fail(fmt::format(
          "{} has no valid superblock. To initialize it as a replacement in an existing set, add --peer <a drive of "
          "that set> --position <its index in storage.drives>",
          path));
    const std::string peer_path = cmd.peer->string();
    auto peer = open_drive(peer_path, false);
    if (!peer) return vantu::fail(std::move(peer.error()).context(fmt::format("failed to open peer {}", peer_path)));
    auto theirs = check_drive_version(peer_path, peer->size_bytes, peer->raw_fd());
    if (!theirs) return std::unexpected(theirs.error());
    if (!theirs->has_value()) return vantu::fail(fmt::format("peer {} has no valid superblock", peer_path));
    const jb::Superblock& psb = (*theirs)->sb;
    const std::uint32_t position = *cmd.position;
    if (position >= psb.num_devices)
      return vantu::fail(fmt::format("position {} is outside the peer's set of {} drives", position, psb.num_devices));
    if (position == psb.device_id)
      return vantu::fail(fmt::format("position {} is the peer's own; give the replacement's position", position));
    take(psb);
    device_id = position;
  }

  log::info(kTarget, fmt::format("Resetting {} (device_id={}, num_devices={}, block_size={}B, secure={})", path,
                                 device_id, num_devices, block_size, cmd.secure));
  if (auto f = jb::format_drive(*drive, block_size, device_id, num_devices, set_id, key_check, cmd.secure); !f)
    return vantu::fail(vantu::Error(f.error().message()).context(fmt::format("reset_drive failed for {}", path)));
  log::info(kTarget, fmt::format("Drive {} reset complete", path));
  return {};
}

// ---- health ----------------------------------------------------------------------------------

vantu::Status print_health(const drive::Health& cmd) {
  const std::string path = cmd.path.string();
  // What a running server holds is not what its metadata on the drive says: refuse, as a writer
  // would, instead of printing a stale snapshot.
  auto drive = open_drive_offline(path, true);
  if (!drive) return std::unexpected(drive.error());
  const std::uint64_t size = drive->size_bytes;
  if (size < jb::kSuperblockSize)
    return vantu::fail(vantu::Error(jb::DeviceError::make_oob(0, jb::kSuperblockSize, size).message())
                           .context(fmt::format("failed to read superblock from {}", path)));
  auto buf = jb::AlignedBuffer::try_make(jb::kSuperblockSize);
  if (!buf) return vantu::fail("failed to allocate aligned read buffer");
  if (auto r = jb::read_aligned(*drive, 0, buf->data(), jb::kSuperblockSize); !r)
    return vantu::fail(vantu::Error(r.error().message()).context(fmt::format("failed to read superblock from {}", path)));
  auto sb = jb::Superblock::decode(buf->data(), jb::kSuperblockSize);
  if (!sb) {
    if (auto r = jb::read_aligned(*drive, jb::mirror_offset(size), buf->data(), jb::kSuperblockSize); !r)
      return vantu::fail(vantu::Error(r.error().message())
                             .context(fmt::format("primary superblock invalid and mirror unreadable on {}", path)));
    sb = jb::Superblock::decode(buf->data(), jb::kSuperblockSize);
    if (!sb)
      return vantu::fail(vantu::Error(sb.error().message()).context(fmt::format("no valid superblock on {}", path)));
  }
  if (auto v = jb::validate_layout(*sb, size); !v)
    return vantu::fail(vantu::Error(v.error().text).context(fmt::format("superblock layout invalid on {}", path)));
  auto bitmap = jb::read_from_device(*drive, *sb);
  if (!bitmap)
    return vantu::fail(vantu::Error(bitmap.error().message()).context(fmt::format("failed to read the bitmap of {}", path)));
  std::optional<std::uint64_t> used;
  if (bitmap->data) used = jb::Bitmap::from_bytes(*bitmap->data, sb->total_slots).count();
  std::string model = "unknown";
  if (auto p = jb::probe_sysfs(path); p && !p->model.empty()) model = p->model;
  const auto registry = jb::FailureRegistry::decode(sb->registry);
  std::optional<std::uint64_t> fill;
  if (used) fill = sb->total_slots == 0 ? 0 : *used * 100 / sb->total_slots;

  std::string out;
  if (cmd.json) {
    nlohmann::json j;  // keys come out sorted
    j["allocated_slots"] = used ? nlohmann::json(*used) : nlohmann::json(nullptr);
    j["block_size"] = sb->block_size;
    j["capacity_bytes"] = size;
    j["clean_shutdown"] = sb->clean_shutdown();
    j["device_id"] = sb->device_id;
    j["failure_registry"] = nlohmann::json::array();
    for (const auto& e : registry.entries)
      j["failure_registry"].push_back({{"blacklisted", e.blacklisted},
                                       {"device_id", e.device_id},
                                       {"failure_count", e.failure_count},
                                       {"first_failed_at", e.first_failed_at},
                                       {"last_failed_at", e.last_failed_at}});
    j["fill_pct"] = fill ? nlohmann::json(*fill) : nlohmann::json(nullptr);
    j["model"] = model;
    j["num_devices"] = sb->num_devices;
    j["path"] = path;
    j["total_slots"] = sb->total_slots;
    out = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  } else {
    out += fmt::format("Drive:          {}\n", path);
    out += fmt::format("Model:          {}\n", model);
    out += fmt::format("Device:         id={} of {} drives\n", sb->device_id, sb->num_devices);
    out += fmt::format("Capacity:       {} B\n", size);
    out += fmt::format("Block size:     {} B\n", sb->block_size);
    if (used)
      out += fmt::format("Slots:          {} / {} used ({}%)\n", *used, sb->total_slots, *fill);
    else
      out += fmt::format(
          "Slots:          {} total, used unknown (bitmap copies not trusted; the next open rebuilds them)\n",
          sb->total_slots);
    out += fmt::format("Clean shutdown: {}\n", sb->clean_shutdown() ? "yes" : "no");
    if (registry.entries.empty()) {
      out += "Failures:       none recorded\n";
    } else {
      out += "Failures:\n";
      for (const auto& e : registry.entries)
        out += fmt::format("  device {} — {} failures, last at {}{}\n", e.device_id, e.failure_count, e.last_failed_at,
                           e.blacklisted ? " [BLACKLISTED]" : "");
    }
  }
  return write_stdout(out);
}

namespace {

bool unrepaired_error(const jb::FsckReport& r) {
  for (const auto& f : r.findings)
    if (f.severity == jb::Severity::Error && !f.repaired) return true;
  return false;
}

std::string_view severity_label(jb::Severity s) {
  switch (s) {
    case jb::Severity::Info: return "INFO";
    case jb::Severity::Warning: return "WARN";
    case jb::Severity::Error: return "ERROR";
  }
  return "?";
}

}  // namespace

// ---- verify / fsck ---------------------------------------------------------------------------

std::string render_fsck_text(const jb::FsckReport& r) {
  std::string out;
  out += fmt::format("Drive:          {}\n", r.path);
  out += fmt::format("Device:         id={} of {} drives, block_size={} B\n", r.device_id, r.num_devices, r.block_size);
  out += fmt::format("Total slots:    {}\n", r.total_slots);
  out += fmt::format("Clean shutdown: {}\n", r.clean_shutdown ? "yes" : "no");
  out += fmt::format("Btree pages:    {} scanned, {} corrupt\n", r.btree_pages_scanned, r.corrupt_btree_pages);
  out += fmt::format("Index entries:  {}\n", r.entries_total);
  if (r.journal_pending != 0) out += fmt::format("Journal:        {} entries replayed\n", r.journal_pending);
  if (r.data_scan_performed)
    out += fmt::format("Data blocks:    {} verified, {} unverifiable, {} checksum failures\n", r.data_blocks_verified,
                       r.data_blocks_unverifiable, r.data_checksum_failures);
  else
    out += "Data blocks:    scan skipped (--quick)\n";
  out += fmt::format("Bitmap:         {} leaked, {} missing bits\n", r.leaked_slots, r.missing_bitmap_bits);
  if (r.duplicate_slots != 0 || r.out_of_range_entries != 0)
    out += fmt::format("Slot errors:    {} duplicate, {} out-of-range\n", r.duplicate_slots, r.out_of_range_entries);
  if (!r.findings.empty()) {
    out += "\nFindings:\n";
    for (const auto& f : r.findings)
      out += fmt::format("  [{}] {}: {}{}\n", severity_label(f.severity), jb::finding_code_name(f.code), f.message,
                         f.repaired ? " [repaired]" : "");
  }
  if (r.findings.empty()) {
    out += "\n✓ clean — no issues found\n";
  } else if (r.repaired) {
    out += "\n✓ repairs applied\n";
    // The verdict reports that the repair ran; what it could not fix must still be seen.
    if (unrepaired_error(r)) out += "errors remain: the ERROR findings above without [repaired] were not fixed by the repair\n";
  } else if (unrepaired_error(r)) {
    out += "\n✗ errors remain — run `vantu drive fsck <path> --repair` to fix\n";
  }
  return out;
}

std::string render_fsck_json(const jb::FsckReport& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["device_id"] = r.device_id;
  j["num_devices"] = r.num_devices;
  j["block_size"] = r.block_size;
  j["total_slots"] = r.total_slots;
  j["clean_shutdown"] = r.clean_shutdown;
  j["btree_pages_scanned"] = r.btree_pages_scanned;
  j["corrupt_btree_pages"] = r.corrupt_btree_pages;
  j["entries_total"] = r.entries_total;
  j["journal_pending"] = r.journal_pending;
  j["data_scan_performed"] = r.data_scan_performed;
  j["data_blocks_verified"] = r.data_blocks_verified;
  j["data_blocks_unverifiable"] = r.data_blocks_unverifiable;
  j["data_checksum_failures"] = r.data_checksum_failures;
  j["leaked_slots"] = r.leaked_slots;
  j["missing_bitmap_bits"] = r.missing_bitmap_bits;
  j["duplicate_slots"] = r.duplicate_slots;
  j["out_of_range_entries"] = r.out_of_range_entries;
  j["repaired"] = r.repaired;
  j["findings"] = nlohmann::ordered_json::array();
  for (const auto& f : r.findings) {
    nlohmann::ordered_json e;
    e["severity"] = std::string(jb::severity_name(f.severity));
    e["code"] = std::string(jb::finding_code_name(f.code));
    e["message"] = f.message;
    e["repaired"] = f.repaired;
    j["findings"].push_back(std::move(e));
  }
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {
// What a check of a drive without a superblock (a blank one, most often) tells the operator.
std::string no_drive_set_hint(const std::string& path) {
  return fmt::format(
      "{} holds no vantu drive set (no valid superblock), so there is nothing to check. A blank drive becomes part of "
      "a set through `vantu setup --drives ...` or `vantu start` with it in storage.drives, or as a replacement "
      "member through `vantu drive reset {} --peer <a drive of the set> --position <its index in storage.drives>`",
      path, path);
}
}  // namespace

vantu::Status print_fsck_report(const std::string& path, bool repair, bool scan_data, bool json) {
  // A check of a drive a server holds would read metadata the server has not written yet and
  // call the drive clean: only an idle drive is checked, as only an idle one is repaired.
  auto drive = open_drive_offline(path, true);
  if (!drive) return std::unexpected(drive.error());
  auto report = jb::check_drive(*drive, repair, scan_data);
  if (!report) {
    std::string top = fmt::format("fsck failed for {}", path);
    if (report.error().kind == jb::RepairError::Kind::NoSuperblock) top += "\n" + no_drive_set_hint(path);
    return vantu::fail(vantu::Error(report.error().message()).context(std::move(top)));
  }
  report->path = path;
  if (auto w = write_stdout(json ? render_fsck_json(*report) : render_fsck_text(*report)); !w) return w;
  drive->fd.reset();
  if (unrepaired_error(*report))
    return vantu::fail(fmt::format("{}: integrity errors remain{}", path, repair ? "" : " (run with --repair to fix)"));
  return {};
}

}  // namespace vantu::main_linux
