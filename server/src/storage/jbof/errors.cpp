/*
 * Renders the storage layer's error values as text and builds OsError values from an errno or a
 * journal error. Each message() switches on the kind and reads just the fields that kind's text
 * uses, so whoever creates an error must fill those in. Texts nest: a JbofError puts its own
 * prefix before the message of the device or tree error it holds, which may in turn carry an
 * OsError's text.
 */
#include "server/src/storage/jbof/errors.hpp"

#include <fmt/format.h>

#include "common/src/error.hpp"

namespace vantu::storage::jbof {

std::string JournalError::message() const {
  switch (kind) {
    case Kind::JournalFull: return fmt::format("journal full: {} records waiting for space", needed);
    case Kind::CorruptHeader: return "journal header is corrupt";
    case Kind::UnsupportedVersion:
      // The supported version is a literal here, so a change of journal version has to be made in
      // this line too. A found version of 2 gives "journal version 2 is not supported (this build
      // uses 3)".
      return fmt::format("journal version {} is not supported (this build uses {})", found, 3);
  }
  // Reached only by a kind without a case. With no default label, compilers that check enum
  // switches can point out a newly added kind.
  return {};
}

// The number is passed in, so a caller must take errno before another call can change it. Text and
// code are both kept, letting callers compare the code, as with ENOENT, without parsing words.
OsError OsError::from_errno(int errnum) { return OsError{IoKind::Os, errnum, vantu::os_error_text(errnum), std::nullopt}; }

// A full journal becomes StorageFull; a corrupt header or an unsupported version becomes
// InvalidData. The code is 0 because no system call failed, and the journal error travels along
// for callers that need its exact kind.
OsError OsError::from_journal(JournalError e) {
  IoKind k = e.kind == JournalError::Kind::JournalFull ? IoKind::StorageFull : IoKind::InvalidData;
  // Taken while the error is still whole, since the return statement moves from it.
  std::string t = e.message();
  return OsError{k, 0, std::move(t), std::move(e)};
}

std::string DeviceError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", io.text);
    // The offset field holds whichever value was misaligned, which may be a length.
    case Kind::Alignment: return fmt::format("alignment error: offset {} not aligned to {}", offset, alignment);
    case Kind::OutOfBounds:
      // Prints both operands rather than their sum, which could have wrapped around to a small
      // number.
      return fmt::format("out of bounds: offset {} + len {} exceeds capacity {}", offset, len, capacity);
  }
  return {};
}

std::string BTreeError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("I/O error: {}", io.text);
    case Kind::InvalidMagic: return "invalid node magic";
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported B+Tree version: {} (this build uses {}); reset the drive", version, kBuildVersion);
    case Kind::Corruption: return fmt::format("corruption detected: {}", text);
    case Kind::RegionFull: return fmt::format("B+Tree region full: page {} beyond {}-page region", page, max_pages);
  }
  return {};
}

// Compact form that names the kind and its fields, where message() gives a sentence. Embedded text
// goes in as it is, so quotes inside it are not escaped.
std::string BTreeError::debug() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io(\"{}\")", io.text);
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", version);
    case Kind::Corruption: return fmt::format("Corruption(\"{}\")", text);
    // Doubled braces print as single ones: page 9 of 8 gives "RegionFull { page: 9, max_pages: 8
    // }".
    case Kind::RegionFull: return fmt::format("RegionFull {{ page: {}, max_pages: {} }}", page, max_pages);
  }
  return {};
}

// The meaning of the numeric fields depends on the kind: a is a device index for NoFreeSlots, a
// block id for BlockNotFound, a slot for InvalidSlot and a drive count for TooManyDevices. Code
// that builds an error must follow the case here.
std::string JbofError::message() const {
  switch (kind) {
    case Kind::ShuttingDown: return "storage is shutting down";
    case Kind::MetadataFlushFailed: return "an earlier metadata flush failed; the drives are left for journal replay";
    case Kind::Io: return fmt::format("I/O error: {}", io.text);
    // Prefixes add up, as in "device error: I/O error: failed to fill whole buffer".
    case Kind::Device: return fmt::format("device error: {}", device.message());
    case Kind::BTree: return fmt::format("btree error: {}", btree.message());
    case Kind::TreeScan: return fmt::format("btree scan failed on device {}: {}", a, btree.message());
    case Kind::BlockNotFound: return fmt::format("block not found: {}", a);
    case Kind::NoFreeSlots: return fmt::format("no free slots on device {}", a);
    case Kind::WriteFailed: return fmt::format("write failed for block {}", a);
    case Kind::ReadFailed: return fmt::format("read failed for block {}", a);
    case Kind::NoDrives: return "no drives configured";
    case Kind::InvalidMetadata: return "invalid metadata";
    case Kind::InvalidSlot: return fmt::format("invalid slot {}, max is {}", a, b);
    case Kind::OffsetOverflow: return fmt::format("offset calculation overflow for slot {}", a);
    case Kind::ExtentOverflow: return fmt::format("extent size overflow: slot_offset={}, data_len={}", a, b);
    case Kind::DeviceFailed: return fmt::format("device {} has failed", a);
    case Kind::DeviceBlacklisted: return fmt::format("device {} is blacklisted", a);
    case Kind::NoSuchDevice: return fmt::format("no device {} in the set", a);
    case Kind::DeviceInService: return fmt::format("device {} is in service; only a failed drive can be reset", a);
    // The index appears twice, as the device reported and as the position in the suggested
    // command; the angle-bracket parts stay for the operator to fill in.
    case Kind::Unformatted:
      return fmt::format(
          "device {} holds no Vantu layout while other drives in the set do; initialize it with `vantu drive "
          "reset <drive> --peer <another drive> --position {}`",
          a, a);
    // Arguments fill the braces in order, so device 3 with version 1 must be passed as 3, 1, 3 to
    // end in "--position 3".
    case Kind::OlderFormat:
      return fmt::format(
          "device {} uses layout version {} while other drives in the set do not; initialize it with `vantu drive "
          "reset <drive> --peer <another drive> --position {}`",
          a, version, a);
    // This kind and the next speak of the whole set, so they name no device, unlike the two above,
    // where other drives differ.
    case Kind::SetUnformatted: return "no drive in the set holds a Vantu layout";
    case Kind::SetOlderFormat: return fmt::format("the drives use layout version {}, not the one this build uses", version);
    case Kind::UnsupportedLayout:
      return fmt::format("device {} was written by a newer release ({}); leaving it untouched", a, reason);
    case Kind::WrongSet: return fmt::format("device {} does not belong here: {}", a, reason);
    case Kind::TooManyDevices: return fmt::format("{} drives configured; a set holds at most 64", a);
    case Kind::EncryptedSet:
      return "the drives were initialized with encryption at rest, but crypto.enabled is false; enable it with the "
             "set's crypto.master_key_hex, or reinitialize the drives with `vantu setup --force`, which erases them. "
             "Leaving them untouched";
    // The reverse mismatch of EncryptedSet. A missing marker is what counts, hence the remark on
    // sets from earlier builds.
    case Kind::PlainSet:
      return "crypto.enabled is true, but the drives were not initialized with encryption at rest (sets written by "
             "earlier builds carry no encryption marker); set crypto.enabled to false, or reinitialize the drives "
             "with `vantu setup --force --encrypt`, which erases them. Leaving them untouched";
    // Names the setting but not the key's value, which keeps key material out of logs.
    case Kind::WrongKey:
      return "crypto.master_key_hex is not the key the drives were initialized with; leaving them untouched";
  }
  return {};
}

}  // namespace vantu::storage::jbof
