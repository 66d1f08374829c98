// Slot allocation of one drive: the lock-free free list with its own allocation bits, the plain
// bit set used while a drive is rebuilt, and reading the two persisted bitmap copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "server/src/storage/jbof/device.hpp"
#include "server/src/storage/jbof/errors.hpp"
#include "server/src/storage/jbof/superblock.hpp"

namespace vantu::storage::jbof {

inline constexpr std::uint32_t NONE = 0xFFFFFFFFu;

class Bitmap {
 public:
  explicit Bitmap(std::uint64_t total);
  Bitmap(Bitmap&& o) noexcept : words_(std::move(o.words_)), bits_(o.bits_), count_(o.count_.load()) {}
  static Bitmap from_bytes(std::span<const std::uint8_t> bytes, std::uint64_t total);
  static std::vector<std::uint8_t> to_bytes(std::span<const std::atomic<std::uint64_t>> words);
  std::vector<std::uint8_t> to_bytes() const { return to_bytes(words_); }
  void set(std::uint64_t bit);
  void clear(std::uint64_t bit);
  bool get(std::uint64_t bit) const;
  std::uint64_t count() const { return count_.load(); }
  std::uint64_t bits() const { return bits_; }

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
  std::uint64_t bits_;
  std::atomic<std::uint64_t> count_{0};
};

class FreeList {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Refuses totals of u32::MAX or more: the slot numbers could not be represented.
  static std::expected<std::unique_ptr<FreeList>, std::string> make(std::uint64_t total);
  static std::expected<std::unique_ptr<FreeList>, std::string> from_bitmap(const Bitmap& bitmap, std::uint64_t total);

  std::expected<std::uint32_t, JbofError> allocate(std::uint64_t drive_index);
  void release(std::uint32_t slot);
  // Single-threaded rebuild only: unlinks one given slot from the list.
  void take(std::uint32_t slot);
  // Single-threaded rebuild only: unlinks every given free slot in one pass over the list, where
  // one `take` per slot would walk the list once each.
  void take_all(std::span<const std::uint32_t> slots);
  // A wiped drive's list: every slot free, handed out from slot 0 upwards, with the head's tag
  // advanced. Only while nothing allocates from or releases to the list (a failed, idle drive).
  void reset_all_free();
  std::vector<std::uint8_t> allocated_bytes() const { return Bitmap::to_bytes(bits_); }
  bool is_allocated(std::uint32_t slot) const;

  std::uint64_t free_count() const { return free_count_.load(); }
  std::uint64_t total() const { return total_; }
  std::uint64_t allocated() const {
    const std::uint64_t f = free_count();
    return f > total_ ? 0 : total_ - f;
  }
  std::uint64_t cas_retries() const { return cas_retries_.load(); }
  // The ABA tag of the list head; every change of the head advances it.
  std::uint64_t head_tag() const;
  void set_allocate_observer(std::function<void(std::uint64_t)> o) { observer_ = std::move(o); }

  FreeList(Key, std::uint64_t total);

 private:
  void push(std::uint32_t slot);
  std::vector<std::atomic<std::uint32_t>> next_;
  std::vector<std::atomic<std::uint64_t>> bits_;
  std::atomic<std::uint64_t> head_;
  std::atomic<std::uint64_t> free_count_{0};
  std::uint64_t total_;
  std::atomic<std::uint64_t> cas_retries_{0};
  std::function<void(std::uint64_t)> observer_;
};

struct BitmapRead {
  std::uint64_t generation = 0;
  std::optional<std::vector<std::uint8_t>> data;
};

// Reads both copies; bit data is present only when both are valid and consecutive.
std::expected<BitmapRead, DeviceError> read_from_device(const DriveHandle& drive, const Superblock& sb);

}  // namespace vantu::storage::jbof
