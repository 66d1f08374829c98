#include "preload/src/paths.hpp"

namespace vantu_preload {

std::string normalise_prefix(std::string_view value) {
  if (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

void fill_stat(struct stat* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept {
  std::memset(st, 0, sizeof *st);
  st->st_mode = mode;
  st->st_nlink = nlink;
  st->st_size = static_cast<off_t>(size);
}

void fill_statx(struct statx* st, mode_t mode, nlink_t nlink, std::uint64_t size) noexcept {
  std::memset(st, 0, sizeof *st);
  st->stx_mask = STATX_BASIC_STATS;
  st->stx_mode = static_cast<std::uint16_t>(mode);
  st->stx_nlink = static_cast<std::uint32_t>(nlink);
  st->stx_size = size;
}

}  // namespace vantu_preload
