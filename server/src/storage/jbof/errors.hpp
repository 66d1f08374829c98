// Error values of the drive engine: operating-system I/O errors (with the journal's own payloads),
// aligned-I/O errors, B+tree errors and the drive-set error. Each renders as one message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vantu::storage::jbof {

// What kind of I/O failure an `OsError` is; callers branch on it (e.g. storage-full vs corrupt).
enum class IoKind : std::uint8_t {
  Os,             // errno from a system call
  InvalidData,
  InvalidInput,
  UnexpectedEof,
  WriteZero,
  OutOfMemory,
  StorageFull,
};

// The journal's own failures, carried inside an `OsError`.
struct JournalError {
  enum class Kind : std::uint8_t { JournalFull, CorruptHeader, UnsupportedVersion };
  Kind kind;
  std::uint64_t needed = 0;  // JournalFull
  std::uint8_t found = 0;    // UnsupportedVersion
  std::string message() const;
};

// An operating-system I/O error: its kind, errno (0 when synthetic) and display text.
struct OsError {
  IoKind kind = IoKind::Os;
  int code = 0;
  std::string text;
  std::optional<JournalError> journal;

  static OsError from_errno(int errnum);
  static OsError make(IoKind kind, std::string text) { return OsError{kind, 0, std::move(text), std::nullopt}; }
  static OsError from_journal(JournalError e);
  const std::string& message() const { return text; }
};

struct DeviceError {
  enum class Kind : std::uint8_t { Io, Alignment, OutOfBounds };
  Kind kind = Kind::Io;
  OsError io;
  std::uint64_t offset = 0;
  std::uint64_t alignment = 0;
  std::uint64_t len = 0;
  std::uint64_t capacity = 0;

  static DeviceError make_io(OsError e) { DeviceError d; d.kind = Kind::Io; d.io = std::move(e); return d; }
  static DeviceError make_alignment(std::uint64_t off, std::uint64_t align) {
    DeviceError d; d.kind = Kind::Alignment; d.offset = off; d.alignment = align; return d;
  }
  static DeviceError make_oob(std::uint64_t off, std::uint64_t l, std::uint64_t cap) {
    DeviceError d; d.kind = Kind::OutOfBounds; d.offset = off; d.len = l; d.capacity = cap; return d;
  }
  std::string message() const;
};

struct BTreeError {
  enum class Kind : std::uint8_t { Io, InvalidMagic, UnsupportedVersion, Corruption, RegionFull };
  Kind kind = Kind::Io;
  OsError io;
  std::uint16_t version = 0;
  std::string text;
  std::uint64_t page = 0;
  std::uint64_t max_pages = 0;

  static constexpr std::uint16_t kBuildVersion = 3;
  static BTreeError make_io(OsError e) { BTreeError b; b.kind = Kind::Io; b.io = std::move(e); return b; }
  static BTreeError invalid_magic() { BTreeError b; b.kind = Kind::InvalidMagic; return b; }
  static BTreeError unsupported_version(std::uint16_t v) { BTreeError b; b.kind = Kind::UnsupportedVersion; b.version = v; return b; }
  static BTreeError corruption(std::string t) { BTreeError b; b.kind = Kind::Corruption; b.text = std::move(t); return b; }
  static BTreeError region_full(std::uint64_t p, std::uint64_t m) {
    BTreeError b; b.kind = Kind::RegionFull; b.page = p; b.max_pages = m; return b;
  }
  std::string message() const;
  std::string debug() const;
};

// The error of every drive-set operation. Variant numbers are fixed (see `Kind`).
struct JbofError {
  enum class Kind : std::uint8_t {
    ShuttingDown = 0, MetadataFlushFailed, Io, Device, BTree, TreeScan, BlockNotFound, NoFreeSlots,
    WriteFailed, ReadFailed, NoDrives, InvalidMetadata, InvalidSlot, OffsetOverflow, ExtentOverflow,
    DeviceFailed, DeviceBlacklisted, NoSuchDevice, DeviceInService, Unformatted, OlderFormat,
    SetUnformatted, SetOlderFormat, UnsupportedLayout, WrongSet, TooManyDevices, EncryptedSet,
    PlainSet, WrongKey,
  };
  Kind kind = Kind::InvalidMetadata;
  std::uint64_t a = 0;  // block id, drive index, slot, slot_offset, count: the first number
  std::uint64_t b = 0;  // max, data_len: the second number
  std::uint8_t version = 0;
  std::string reason;
  OsError io;
  DeviceError device;
  BTreeError btree;

  static JbofError simple(Kind k, std::uint64_t a = 0, std::uint64_t b = 0) {
    JbofError e; e.kind = k; e.a = a; e.b = b; return e;
  }
  static JbofError from_io(OsError o) { JbofError e; e.kind = Kind::Io; e.io = std::move(o); return e; }
  static JbofError from_device(DeviceError d) { JbofError e; e.kind = Kind::Device; e.device = std::move(d); return e; }
  static JbofError from_btree(BTreeError t) { JbofError e; e.kind = Kind::BTree; e.btree = std::move(t); return e; }
  static JbofError tree_scan(std::uint64_t dev, BTreeError t) {
    JbofError e; e.kind = Kind::TreeScan; e.a = dev; e.btree = std::move(t); return e;
  }
  static JbofError older_format(std::uint64_t dev, std::uint8_t v) {
    JbofError e; e.kind = Kind::OlderFormat; e.a = dev; e.version = v; return e;
  }
  static JbofError set_older_format(std::uint8_t v) { JbofError e; e.kind = Kind::SetOlderFormat; e.version = v; return e; }
  static JbofError with_reason(Kind k, std::uint64_t dev, std::string r) {
    JbofError e; e.kind = k; e.a = dev; e.reason = std::move(r); return e;
  }
  std::string message() const;
};

}  // namespace vantu::storage::jbof
