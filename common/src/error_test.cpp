#include "common/src/error.hpp"

#include <cerrno>
#include <gtest/gtest.h>

using vantu::Error;

TEST(Error, RenderTable) {
  struct Case {
    Error err;
    std::string want;
  };
  Case cases[] = {
      {Error("boom"), "Error: boom\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("line1\nline2").context("outer"), "Error: outer\n\nCaused by:\n    line1\n    line2\n"},
      {Error("c").context("b").context("a").context("top"),
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {Error("x\ny").context("a").context("top"), "Error: top\n\nCaused by:\n    0: a\n    1: x\n       y\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.render(), c.want);
}

TEST(Error, OsErrorAndChain) {
  Error e = Error::os(ENOENT, "failed to read config file");
  EXPECT_EQ(e.message(), "failed to read config file");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0], "No such file or directory (os error 2)");
  EXPECT_EQ(e.one_line(), "failed to read config file: No such file or directory (os error 2)");
}
