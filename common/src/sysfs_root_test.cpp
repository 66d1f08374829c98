/*
 * Runs root() and path() over a table of settings, covering unset, empty, trailing slashes and a
 * bare "/". The setting is process-wide, so the test unsets it at the end.
 */
#include "common/src/sysfs_root.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(SysfsRoot, DefaultsToSysAndFollowsTheSetting) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* root;
    const char* ib;
  };
  const Case cases[] = {
      {nullptr, "/sys", "/sys/class/infiniband"},
      {"", "/sys", "/sys/class/infiniband"},
      {"/tmp/fake/sys", "/tmp/fake/sys", "/tmp/fake/sys/class/infiniband"},
      {"/tmp/fake/sys//", "/tmp/fake/sys", "/tmp/fake/sys/class/infiniband"},
      {"/", "/", "/class/infiniband"},
  };
  for (const Case& c : cases) {
    if (c.env) ::setenv("VANTU_SYSFS_ROOT", c.env, 1);
    else ::unsetenv("VANTU_SYSFS_ROOT");
    EXPECT_EQ(vantu::sysfs::root(), c.root) << (c.env ? c.env : "(unset)");
    EXPECT_EQ(vantu::sysfs::path("class/infiniband"), c.ib);
    // A leading slash on the relative part must not change the result.
    EXPECT_EQ(vantu::sysfs::path("/class/infiniband"), c.ib);
  }
  ::unsetenv("VANTU_SYSFS_ROOT");
}

}  // namespace
