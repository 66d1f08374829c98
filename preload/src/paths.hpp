// The preload library's pure rules: which paths are store keys, and the stat records it makes
// up for them.
#pragma once

#include <sys/stat.h>

#include <algorithm>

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

// How a directory (an absolute path without "." or ".." components) stands to the prefix: a
// relative path from it reaches the prefix only when the directory is the prefix, lies under it,
// or is one of its ancestors.
enum class Relation : std::uint8_t { Unrelated, Ancestor, Inside };
Relation relation_to_prefix(std::string_view prefix, std::string_view dir) noexcept;

// The part of the prefix below an ancestor directory of `dir_len` bytes ("/" has length 1):
// "a/b" for the prefix "/x/a/b" and the ancestor "/x".
inline std::string_view prefix_below(std::string_view prefix, std::size_t dir_len) noexcept {
  return prefix.substr(std::min(prefix.size(), dir_len == 1 ? std::size_t{1} : dir_len + 1));
}

// True when `rel` is relative and every component is a name: no empty, "." or ".." one, so that
// the directory, a '/' and `rel` spell the path it names.
bool plain_relative(std::string_view rel) noexcept;

// True when some component of `rel` is "..": only such a path can climb out of its directory.
bool has_dotdot(std::string_view rel) noexcept;

// The absolute path `rel` names from the directory `base` (absolute, no "." or ".."): empty and
// "." components are dropped and ".." goes one component back, never above "/". No link is read.
std::string join_path(std::string_view base, std::string_view rel);

// True when the path can only name a directory: it ends in '/', or its last component is "." or
// "..". A file system makes no file of such a name, so no value is ever stored under it.
bool names_directory(std::string_view path) noexcept;

// Every byte zero except mode, link count and size.
void fill_stat(struct stat* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept;
// The same record in statx form; every basic field is reported present.
void fill_statx(struct statx* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept;

}  // namespace vantu_preload
