/*
 * Reads the environment on each call, so a changed VANTU_SYSFS_ROOT takes effect at once.
 */
#include "common/src/sysfs_root.hpp"

#include <cstdlib>

namespace vantu::sysfs {

std::string root() {
  const char* env = std::getenv("VANTU_SYSFS_ROOT");
  std::string r = env && *env ? env : "/sys";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string path(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string r = root();
  // A root of "/" already ends in the separator.
  if (r != "/") r += '/';
  r += relative;
  return r;
}

}  // namespace vantu::sysfs
