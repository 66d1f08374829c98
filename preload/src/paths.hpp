// The preload library's pure rules: which paths are store keys, and the stat records it makes
// up for them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vantu_preload {

// A key is the path's bytes exactly as passed. Longer paths are refused rather than cut, so two
// paths can never share a key.
inline constexpr std::size_t kMaxKeyLen = 512;

inline constexpr mode_t kDirMode = 0x41ed;   // directory, 0755
inline constexpr mode_t kFileMode = 0x81a4;  // regular file, 0644

// The prefix from the variable's raw value: empty turns interception off; one trailing '/' is
// dropped unless the value is "/" itself.
std::string normalise_prefix(std::string_view value);

// Raw byte comparison: the path equals the prefix, or continues it with '/'.
inline bool path_is_under_prefix(std::string_view prefix, const char* path) noexcept {
  if (prefix.empty() || path == nullptr) return false;
  const std::size_t n = std::strlen(path);
  if (n < prefix.size() || std::memcmp(path, prefix.data(), prefix.size()) != 0) return false;
  return n == prefix.size() || path[prefix.size()] == '/';
}

// Every byte zero except mode, link count and size.
void fill_stat(struct stat* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept;
// The same record in statx form; every basic field is reported present.
void fill_statx(struct statx* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept;

}  // namespace vantu_preload
