// Where sysfs is read from: /sys, or the directory VANTU_SYSFS_ROOT names (a diagnostics setting
// that lets a prepared tree stand in for the host's).
#pragma once

#include <string>
#include <string_view>

namespace vantu::sysfs {

// VANTU_SYSFS_ROOT when it is set and not empty (trailing slashes removed), else "/sys".
std::string root();
// `relative` (no leading slash) under root(), e.g. path("class/infiniband").
std::string path(std::string_view relative);

}  // namespace vantu::sysfs
