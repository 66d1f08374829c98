#include "server/src/storage/jbof/errors.hpp"

#include <gtest/gtest.h>

namespace vantu::storage::jbof {
namespace {

using K = JbofError::Kind;

TEST(JbofErrorTest, MessagesRenderVerbatim) {
  struct Case {
    JbofError err;
    std::string text;
  };
  const Case cases[] = {
      {JbofError::simple(K::ShuttingDown), "storage is shutting down"},
      {JbofError::simple(K::TooManyDevices, 65), "65 drives configured; a set holds at most 64"},
      {JbofError::simple(K::Unformatted, 2),
       "device 2 holds no Vantu layout while other drives in the set do; initialize it with `vantu drive reset "
       "<drive> --peer <another drive> --position 2`"},
      {JbofError::older_format(1, 2),
       "device 1 uses layout version 2 while other drives in the set do not; initialize it with `vantu drive reset "
       "<drive> --peer <another drive> --position 1`"},
      {JbofError::tree_scan(1, BTreeError::region_full(9, 9)),
       "btree scan failed on device 1: B+Tree region full: page 9 beyond 9-page region"},
      {JbofError::from_btree(BTreeError::unsupported_version(2)),
       "btree error: unsupported B+Tree version: 2 (this build uses 3); reset the drive"},
      {JbofError::simple(K::InvalidSlot, 7, 5), "invalid slot 7, max is 5"},
      {JbofError::simple(K::ExtentOverflow, 1, 2), "extent size overflow: slot_offset=1, data_len=2"},
      {JbofError::simple(K::NoFreeSlots, 3), "no free slots on device 3"},
      {JbofError::from_device(DeviceError::make_alignment(100, 4096)),
       "device error: alignment error: offset 100 not aligned to 4096"},
      {JbofError::from_io(OsError::from_journal({JournalError::Kind::JournalFull, 4, 0})),
       "I/O error: journal full: 4 records waiting for space"},
      {JbofError::with_reason(K::UnsupportedLayout, 0, "layout version 4"),
       "device 0 was written by a newer release (layout version 4); leaving it untouched"},
      {JbofError::with_reason(K::WrongSet, 3, "set id differs"), "device 3 does not belong here: set id differs"},
      {JbofError::set_older_format(2), "the drives use layout version 2, not the one this build uses"},
      {JbofError::simple(K::WrongKey),
       "crypto.master_key_hex is not the key the drives were initialized with; leaving them untouched"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
  EXPECT_EQ(static_cast<int>(K::WrongKey), 28);
  EXPECT_EQ(BTreeError::region_full(9, 9).debug(), "RegionFull { page: 9, max_pages: 9 }");
}

}  // namespace
}  // namespace vantu::storage::jbof
