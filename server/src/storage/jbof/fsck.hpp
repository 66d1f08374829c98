// Offline check of one stopped drive, with an optional rebuild of its index structures from
// what the check found. Damage becomes findings; only an unusable drive ends the check early.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::storage::jbof {

enum class Severity : std::uint8_t { Info, Warning, Error };
std::string_view severity_name(Severity s);  // "info", "warning", "error"

enum class FindingCode : std::uint8_t {
  SB_PRIMARY_CORRUPT,
  SB_MIRROR_CORRUPT,
  SB_MIRROR_MISMATCH,
  ENCRYPTED,
  BTREE_HEADER_CORRUPT,
  BTREE_PAGE_CORRUPT,
  DUP_KEY,
  KEY_BTREE_HEADER_CORRUPT,
  KEY_BTREE_PAGE_CORRUPT,
  JOURNAL_REPLAY_FAILED,
  JOURNAL_CORRUPT,
  JOURNAL_REPLAYED,
  JOURNAL_TXN_UNCOMMITTED,
  ENTRY_SLOT_OOR,
  DUP_SLOT,
  DATA_READ_FAILED,
  DATA_CORRUPT,
  BITMAP_INCONCLUSIVE,
  LEAKED_SLOTS,
  MISSING_BITMAP_BITS,
  KEY_INDEX_UNCHECKPOINTED_DROPPED,
  KEY_INDEX_RESET,
};
std::string_view finding_code_name(FindingCode c);
Severity finding_severity(FindingCode c);

struct Finding {
  std::string message;
  FindingCode code;
  bool repaired = false;
  Severity severity = Severity::Info;
};

struct FsckReport {
  std::string path;
  std::uint32_t device_id = 0;
  std::uint32_t num_devices = 0;
  std::uint64_t block_size = 0;
  std::uint64_t total_slots = 0;
  bool clean_shutdown = false;
  std::uint64_t btree_pages_scanned = 0;
  std::uint64_t corrupt_btree_pages = 0;
  std::uint64_t entries_total = 0;
  std::uint64_t journal_pending = 0;
  bool data_scan_performed = false;
  std::uint64_t data_blocks_verified = 0;
  std::uint64_t data_blocks_unverifiable = 0;
  std::uint64_t data_checksum_failures = 0;
  std::uint64_t leaked_slots = 0;
  std::uint64_t missing_bitmap_bits = 0;
  std::uint64_t duplicate_slots = 0;
  std::uint64_t out_of_range_entries = 0;
  bool repaired = false;
  std::vector<Finding> findings;

  bool has(FindingCode c) const;
};

struct RepairError {
  enum class Kind : std::uint8_t { Io, Device, NoSuperblock, InvalidLayout, NewerRelease, BTree, IncompleteReplay, UncommittedTxn };
  Kind kind;
  std::string text;  // the wrapped error's or the layout check's text
  std::string message() const;
};

std::expected<void, RepairError> validate_layout(const Superblock& sb, std::uint64_t drive_size);

// The drive must not be in use by a server. Without `repair` nothing is written.
std::expected<FsckReport, RepairError> check_drive(const DriveHandle& drive, bool repair, bool scan_data);

}  // namespace vantu::storage::jbof
