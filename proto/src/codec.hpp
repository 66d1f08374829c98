// The positional body codec: fixed-width little-endian integers, strict booleans and option tags,
// count-prefixed byte strings, text and sequences. Decoding is exact and bounded.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "proto/src/message.hpp"

namespace vantu_proto {

using Gid = std::array<std::uint8_t, 16>;

// A decoder reserves at most this many bytes of elements ahead of what has actually arrived.
inline constexpr std::size_t MAX_PREALLOC_BYTES = 1048576;

inline constexpr std::string_view TRAILING_BYTES_TEXT = "Slice had bytes remaining after deserialization";

bool is_valid_utf8(ByteView bytes) noexcept;

// Appends fields to a buffer the caller sized; every encoder computes the exact size first.
class BodyWriter {
 public:
  explicit BodyWriter(std::uint8_t* out) noexcept : p_(out) {}
  void u8(std::uint8_t v) noexcept { *p_++ = v; }
  void u16(std::uint16_t v) noexcept { put(v); }
  void u32(std::uint32_t v) noexcept { put(v); }
  void u64(std::uint64_t v) noexcept { put(v); }
  void boolean(bool v) noexcept { *p_++ = v ? 1 : 0; }
  void raw(ByteView b) noexcept {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }
  void bytes(ByteView b) noexcept {
    u64(b.size());
    raw(b);
  }
  void text(std::string_view s) noexcept {
    bytes(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void gid(const Gid& g) noexcept { raw(g); }
  std::uint8_t* position() const noexcept { return p_; }

 private:
  template <class T>
  void put(T v) noexcept {
    std::memcpy(p_, &v, sizeof v);
    p_ += sizeof v;
  }
  std::uint8_t* p_;
};

// Reads fields in order. The first failure sticks: later reads return zero values and the error
// is reported once by finish(). Byte strings are returned as views of the input.
class BodyReader {
 public:
  enum class Fault : std::uint8_t { None, Eof, BadBool, BadTag, BadUtf8, KeyTooLong, Trailing };

  explicit BodyReader(ByteView body) noexcept : p_(body.data()), end_(body.data() + body.size()) {}

  bool ok() const noexcept { return fault_ == Fault::None; }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  std::uint8_t u8() noexcept { return get<std::uint8_t>(); }
  std::uint16_t u16() noexcept { return get<std::uint16_t>(); }
  std::uint32_t u32() noexcept { return get<std::uint32_t>(); }
  std::uint64_t u64() noexcept { return get<std::uint64_t>(); }
  bool boolean() noexcept {
    const std::uint8_t b = u8();
    if (b > 1) fail(Fault::BadBool, b);
    return b == 1;
  }
  // Option tag: true when a value follows.
  bool tag() noexcept {
    const std::uint8_t b = u8();
    if (b > 1) fail(Fault::BadTag, b);
    return b == 1;
  }
  Gid gid() noexcept {
    Gid g{};
    if (take(16)) std::memcpy(g.data(), p_ - 16, 16);
    return g;
  }
  ByteView bytes() noexcept {
    const std::uint64_t n = u64();
    if (!ok()) return {};
    if (n > remaining()) {
      fail(Fault::Eof);
      return {};
    }
    ByteView v(p_, static_cast<std::size_t>(n));
    p_ += n;
    return v;
  }
  // A byte string that names a value: longer than 512 bytes is KeyTooLong (checked before the
  // bytes are touched).
  ByteView key() noexcept {
    const std::uint64_t n = u64();
    if (!ok()) return {};
    if (n > MAX_KEY_LEN) {
      fail(Fault::KeyTooLong, n);
      return {};
    }
    if (n > remaining()) {
      fail(Fault::Eof);
      return {};
    }
    ByteView v(p_, static_cast<std::size_t>(n));
    p_ += n;
    return v;
  }
  std::string text() {
    const ByteView b = bytes();
    if (!ok()) return {};
    if (!is_valid_utf8(b)) {
      fail(Fault::BadUtf8);
      return {};
    }
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // A sequence count whose elements take at least `min_wire_size` bytes each: a count the rest of
  // the input cannot hold fails at once.
  std::uint64_t count(std::size_t min_wire_size) noexcept {
    const std::uint64_t n = u64();
    if (ok() && min_wire_size > 0 && n > remaining() / min_wire_size) fail(Fault::Eof);
    return ok() ? n : 0;
  }
  // How many elements of `elem_size` bytes in memory a decoder may reserve for a count.
  static std::size_t reserve_hint(std::uint64_t count, std::size_t elem_size) noexcept {
    const std::size_t cap = MAX_PREALLOC_BYTES / (elem_size ? elem_size : 1);
    return count < cap ? static_cast<std::size_t>(count) : cap;
  }

  void fail(Fault f, std::uint64_t detail = 0) noexcept {
    if (fault_ != Fault::None) return;
    fault_ = f;
    detail_ = detail;
    p_ = end_;
  }
  Fault fault() const noexcept { return fault_; }

  // Refuses leftover bytes; returns the codec message of the first failure.
  std::expected<void, std::string> finish() {
    if (ok() && p_ != end_) fail(Fault::Trailing);
    if (ok()) return {};
    return std::unexpected(fault_message());
  }
  std::string fault_message() const;

 private:
  bool take(std::size_t n) noexcept {
    if (!ok()) return false;
    if (remaining() < n) {
      fail(Fault::Eof);
      return false;
    }
    p_ += n;
    return true;
  }
  template <class T>
  T get() noexcept {
    T v{};
    if (take(sizeof v)) std::memcpy(&v, p_ - sizeof v, sizeof v);
    return v;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  Fault fault_ = Fault::None;
  std::uint64_t detail_ = 0;
};

// Wire size of a byte string or text field.
constexpr std::size_t bytes_size(std::size_t n) noexcept { return 8 + n; }

}  // namespace vantu_proto
