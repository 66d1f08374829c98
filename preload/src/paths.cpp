/*
 * Lexical path helpers that work on text alone and never touch the filesystem, plus two fillers
 * that build stat results from a mode, link count and size. Paths are compared and joined
 * component by component, so symlinks are not resolved. The functions share no state and need no
 * call order.
 */
#include "preload/src/paths.hpp"

namespace vantu_preload {

// The size check keeps "/" from becoming empty.
std::string normalise_prefix(std::string_view value) {
  if (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

Relation relation_to_prefix(std::string_view prefix, std::string_view dir) noexcept {
  if (prefix.empty() || dir.empty()) return Relation::Unrelated;
  // The byte after the prefix must be a slash, so "/mnt/vx" is not inside "/mnt/v".
  if (dir.size() >= prefix.size() && dir.substr(0, prefix.size()) == prefix &&
      (dir.size() == prefix.size() || dir[prefix.size()] == '/'))
    return Relation::Inside;
  // Root already ends in the separator, so the slash test below would miss it.
  if (dir == "/") return prefix.front() == '/' ? Relation::Ancestor : Relation::Unrelated;
  if (prefix.size() > dir.size() + 1 && prefix.substr(0, dir.size()) == dir && prefix[dir.size()] == '/')
    return Relation::Ancestor;
  return Relation::Unrelated;
}

bool plain_relative(std::string_view rel) noexcept {
  if (rel.empty() || rel.front() == '/') return false;
  while (true) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    // A trailing slash leaves an empty last part, so "a/" is refused too.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

bool has_dotdot(std::string_view rel) noexcept {
  // Only a whole component counts: "a/../b" matches, "a..b" does not.
  for (std::size_t at = rel.find(".."); at != std::string_view::npos; at = rel.find("..", at + 1))
    if ((at == 0 || rel[at - 1] == '/') && (at + 2 == rel.size() || rel[at + 2] == '/')) return true;
  return false;
}

bool names_directory(std::string_view path) noexcept {
  if (path.empty()) return false;
  if (path.back() == '/') return true;
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, taking the whole path.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  return last == "." || last == "..";
}

std::string join_path(std::string_view base, std::string_view rel) {
  // Root starts as empty because each part brings its own slash.
  std::string out(base == "/" ? std::string_view() : base);
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Can climb above base, but stops at root: "/a" with "../../b" gives "/b".
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

void fill_stat(struct stat* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept {
  std::memset(st, 0, sizeof *st);
  st->st_mode = mode;
  st->st_nlink = nlink;
  st->st_size = static_cast<off_t>(size);
}

void fill_statx(struct statx* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept {
  std::memset(st, 0, sizeof *st);
  // Marks all basic fields as valid, including those left zero.
  st->stx_mask = STATX_BASIC_STATS;
  st->stx_mode = static_cast<std::uint16_t>(mode);
  st->stx_nlink = static_cast<std::uint32_t>(nlink);
  st->stx_size = size;
}

}  // namespace vantu_preload
