/*
 * Exercises the aligned device layer on image files in a temporary directory, and on a loop device
 * when one can be attached. The drive tests open an image through DriveHandle and pass its
 * descriptor and a capacity to the read, write and discard calls, then compare bytes or error
 * text. The last two tests open no drive: they write small text files and check what the sysfs
 * readers make of them.
 */
#include "server/src/storage/jbof/device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/src/storage/jbof/test_util.hpp"

namespace vantu::storage::jbof {
namespace {

using testing::TempDir;

TEST(DeviceTest, ChecksRunInOrderForEveryOperation) {
  TempDir dir;
  auto h = DriveHandle::open(dir.image("d.img", 12288));
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->size_bytes, 12288u);
  EXPECT_FALSE(h->is_block_device);
  AlignedBuffer buf(8192);
  struct Case {
    std::uint64_t off, len;
    std::string error;  // empty: succeeds
  };
  // Offset 8192 plus 8192 ends at 16384, past 12288. A bad length is reported in the offset's
  // place, so length 100 at offset 0 reads "offset 100". The fifth offset is 2^64 - 4096: adding
  // 8192 wraps to 4096, which would pass a plain sum check, so the bounds test has to survive
  // overflow. An empty transfer exactly at the end succeeds.
  const Case cases[] = {
      {4096, 8192, ""},
      {8192, 8192, "out of bounds: offset 8192 + len 8192 exceeds capacity 12288"},
      {100, 4096, "alignment error: offset 100 not aligned to 4096"},
      {0, 100, "alignment error: offset 100 not aligned to 4096"},
      {~0ull - 4095, 8192, "out of bounds: offset 18446744073709547520 + len 8192 exceeds capacity 12288"},
      {12288, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    auto r = read_aligned(12288, h->raw_fd(), c.off, buf.data(), c.len);
    auto ri = read_aligned_into(12288, h->raw_fd(), c.off, buf.data(), c.len);
    auto w = write_aligned(12288, h->raw_fd(), c.off, buf.data(), c.len);
    auto d = discard(12288, h->raw_fd(), c.off, c.len);
    if (c.error.empty()) {
      ASSERT_TRUE(r && ri && w && d);
      EXPECT_EQ(*r, c.len);
      EXPECT_EQ(*w, c.len);
    } else {
      // Fails if even one of the four succeeded, which also keeps the error() calls below off a
      // result that holds a value.
      ASSERT_FALSE(r || ri || w || d);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(ri.error().message(), c.error);
      EXPECT_EQ(w.error().message(), c.error);
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

TEST(DeviceTest, MisalignedBuffersRoundTripByteForByte) {
  TempDir dir;
  std::string path = dir.image("d.img", 65536);
  auto h = DriveHandle::open(path);
  ASSERT_TRUE(h);
  // Three spare bytes let the data start at an odd address, which cannot be a multiple of 4096.
  // The fill repeats only after 256 bytes, so a copy shifted by a few bytes shows up.
  std::vector<std::uint8_t> raw(8192 + 3);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::uint8_t* odd = raw.data() + 3;
  ASSERT_TRUE(write_aligned(*h, 16384, odd, 8192));
  // Read back by path rather than through the handle, so a write and a read that share the same
  // wrong offset cannot agree with each other.
  auto on_disk = testing::read_file_bytes(path, 16384, 8192);
  EXPECT_EQ(0, std::memcmp(on_disk.data(), odd, 8192));

  std::vector<std::uint8_t> back(8192 + 1);
  ASSERT_TRUE(read_aligned(*h, 16384, back.data() + 1, 8192));
  EXPECT_EQ(0, std::memcmp(back.data() + 1, odd, 8192));
  // Cleared so that the second read cannot pass on bytes the first one left behind.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(read_aligned_into(h->size_bytes, h->raw_fd(), 16384, back.data() + 1, 8192));
  EXPECT_EQ(0, std::memcmp(back.data() + 1, odd, 8192));
}

// A read that fails after the checks (here: the caller's capacity runs past the file's end) must
// leave the caller's memory as it was, never fill it with uninitialised bounce-buffer bytes.
TEST(DeviceTest, FailedReadLeavesCallerMemoryUntouched) {
  TempDir dir;
  auto h = DriveHandle::open(dir.image("d.img", 4096));
  ASSERT_TRUE(h);
  std::vector<std::uint8_t> raw(8192 + 5, 0xAB);
  // The claimed capacity of 1048576 lets 0 + 8192 through the bounds check, while the file ends at
  // 4096, so the failure comes from the transfer itself.
  auto r = read_aligned(1 << 20, h->raw_fd(), 0, raw.data() + 5, 8192);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DeviceError::Kind::Io);
  EXPECT_EQ(r.error().message(), "I/O error: failed to fill whole buffer");
  auto ri = read_aligned_into(1 << 20, h->raw_fd(), 0, raw.data() + 5, 8192);
  ASSERT_FALSE(ri);
  // Covers the five bytes ahead of the destination and also the first 4096, which the file could
  // have supplied.
  for (std::uint8_t b : raw) ASSERT_EQ(b, 0xAB);
}

TEST(DeviceTest, DiscardOnRegularFileKeepsData) {
  TempDir dir;
  std::string path = dir.image("d.img", 16384);
  std::vector<std::uint8_t> pattern(4096, 0x5C);
  testing::write_file_bytes(path, 4096, pattern.data(), pattern.size());
  auto h = DriveHandle::open(path);
  ASSERT_TRUE(h);
  // The range takes in the pattern at 4096 to 8191, so the call has to succeed on a regular file
  // without dropping its data.
  ASSERT_TRUE(discard(h->size_bytes, h->raw_fd(), 0, 16384));
  EXPECT_EQ(testing::read_file_bytes(path, 4096, 4096), pattern);
}

TEST(DeviceTest, OpenReportsOsErrors) {
  auto h = DriveHandle::open("/nonexistent/vantu-drive");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code, ENOENT);
}

TEST(DeviceTest, LoopDeviceSizeAndDiscard) {
  TempDir dir;
  std::string img = dir.image("loop.img", 8 << 20);
  testing::LoopDevice loop(img);
  // An empty path means no loop device could be set up, which skips the test instead of failing
  // it.
  if (loop.path().empty()) GTEST_SKIP() << loop.reason();
  auto h = DriveHandle::open(loop.path());
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_TRUE(h->is_block_device);
  EXPECT_EQ(h->size_bytes, 8u << 20);
  AlignedBuffer buf(1 << 20);
  std::memset(buf.data(), 0x11, buf.size());
  ASSERT_TRUE(write_aligned(*h, 1 << 20, buf.data(), buf.size()));
  EXPECT_TRUE(discard(h->size_bytes, h->raw_fd(), 1 << 20, 1 << 20));
  // Only success is checked: what a discarded range reads back as depends on the device.
  EXPECT_TRUE(read_aligned(*h, 1 << 20, buf.data(), buf.size()));
}

TEST(DeviceTest, SysfsProbeAgainstFakeTree) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.file("block/nvme0n1/queue"));
  fs::create_directories(dir.file("block/nvme0n1/device"));
  std::ofstream(dir.file("block/nvme0n1/queue/optimal_io_size")) << "131072\n";
  std::ofstream(dir.file("block/nvme0n1/device/model")) << "  Fast NVMe 9000 \n";
  auto p = probe_sysfs("/dev/nvme0n1", dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->model, "Fast NVMe 9000");
  EXPECT_EQ(p->optimal_io_size, 131072u);
  // No max_sectors_kb file was written, so the struct's default has to remain.
  EXPECT_EQ(p->max_sectors_kb, 512u);
  EXPECT_FALSE(probe_sysfs("/dev/nvme0n1p1", dir.path()));
  // Joined after "block/", this name would lead back to the tree's root, which exists, so a mere
  // existence check would accept it.
  EXPECT_FALSE(probe_sysfs("/dev/..", dir.path()));
  EXPECT_FALSE(probe_sysfs("/dev/\xff\xfe", dir.path()));
}

TEST(DeviceTest, ReadSysfsU64Parsing) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // Surrounding blanks and one leading plus are accepted; signs alone, hex and inner blanks are
  // not. 18446744073709551616 is 2^64, one above the largest value, and must give nothing rather
  // than wrap to 0.
  const Case cases[] = {{"4096\n", 4096}, {"+7", 7}, {"-1", std::nullopt}, {"", std::nullopt},
                        {"0x10", std::nullopt}, {"18446744073709551616", std::nullopt},
                        {"18446744073709551615", ~0ull}, {"+", std::nullopt}, {" 12 ", 12}, {"1 2", std::nullopt}};
  int i = 0;
  for (const auto& c : cases) {
    std::string f = dir.file("v" + std::to_string(i++));
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read.
    std::ofstream(f) << c.text;
    EXPECT_EQ(read_sysfs_u64(f), c.want) << c.text;
  }
  EXPECT_EQ(read_sysfs_u64(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace vantu::storage::jbof
