// The prefix rules and the made-up stat records.
#include "preload/src/paths.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantu_preload {
namespace {

// Drops at most one trailing slash, so "/cache//" becomes "/cache/" rather than "/cache". "//"
// shrinks to "/", while "/" alone keeps its slash.
TEST(PreloadPaths, PrefixIsNormalisedOnce) {
  const struct {
    const char* value;
    const char* prefix;
  } cases[] = {
      {"", ""}, {"/", "/"}, {"/cache", "/cache"}, {"/cache/", "/cache"}, {"/cache//", "/cache/"}, {"cache/", "cache"},
      {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_prefix(c.value), c.prefix) << c.value;
}

// Pins down a comparison that works on bytes, not on resolved paths. After the prefix bytes the
// path must end or carry on with '/', so "/cachex" is refused although its first six bytes match.
// A null path and an empty prefix both answer false.
TEST(PreloadPaths, UnderPrefixIsARawByteTest) {
  const std::string cache = normalise_prefix("/cache/");
  const struct {
    std::string_view prefix;
    const char* path;
    bool under;
  } cases[] = {
      {cache, "/cache", true},
      {cache, "/cache/x", true},
      {cache, "/cache/", true},
      {cache, "/cache//a", true},
      {cache, "/cache/../etc/passwd", true},  // no resolution: still a key
      {cache, "/cachex", false},
      {cache, "/cach", false},
      {cache, "/other", false},
      {cache, "cache/x", false},
      {cache, "", false},
      {cache, nullptr, false},
      {"", "/cache/x", false},
      {"", "", false},
      {"/", "/", true},
      {"/", "/anything", false},  // "/" continued needs another '/'
      {"/", "//x", true},
      {"cache", "cache/x", true},
  };
  // The failure text swaps a null path for "(null)", because streaming a null C string is
  // undefined.
  for (const auto& c : cases)
    EXPECT_EQ(path_is_under_prefix(c.prefix, c.path), c.under) << c.prefix << " " << (c.path ? c.path : "(null)");
}

// Three dots, or dots at the end of a longer name, still make an ordinary file name. Only a last
// component of exactly "." or ".." or a final '/' counts, and the empty path does not.
TEST(PreloadPaths, NamesThatCanOnlyBeDirectories) {
  const struct {
    const char* path;
    bool dir;
  } cases[] = {
      {"/cache/sub/", true}, {"/cache/", true},     {"/cache//", true},   {"sub/", true},
      {"/cache/sub/.", true}, {"/cache/sub/..", true}, {".", true},      {"..", true},
      {"/", true},            {"/cache/sub", false},   {"/cache/.x", false}, {"/cache/x.", false},
      {"/cache/...", false},  {"/cache/a..", false},   {"sub", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_directory(c.path), c.dir) << c.path;
}

// A path is an arbitrary byte string, so bytes that are not valid UTF-8 must neither be replaced
// nor fold together: 0xfe and 0xfd stay different keys. Each hex escape here ends at a character
// that is no hex digit; a following letter from a to f would be read as part of it.
TEST(PreloadPaths, NonUtf8PrefixBytesCompareExactly) {
  const std::string p = normalise_prefix("/c\xff\xfe/");
  EXPECT_TRUE(path_is_under_prefix(p, "/c\xff\xfe/k"));
  EXPECT_FALSE(path_is_under_prefix(p, "/c\xff\xfd/k"));
}

TEST(PreloadPaths, RelativePathsResolveAgainstTheirDirectory) {
  const std::string cache = "/tmp/d/cache";
  const struct {
    std::string_view dir;
    Relation relation;
  } relations[] = {
      {"/tmp/d/cache", Relation::Inside}, {"/tmp/d/cache/a/b", Relation::Inside}, {"/tmp/d", Relation::Ancestor},
      {"/tmp", Relation::Ancestor},       {"/", Relation::Ancestor},              {"/tmp/d/cac", Relation::Unrelated},
      {"/tmp/d/cachex", Relation::Unrelated}, {"/tmp/e", Relation::Unrelated},    {"", Relation::Unrelated},
  };
  // "/tmp/d/cac" and "/tmp/d/cachex" share leading bytes with the prefix but end inside a
  // component or run past it, so both are unrelated.
  for (const auto& c : relations) EXPECT_EQ(relation_to_prefix(cache, c.dir), c.relation) << c.dir;
  // With interception off, even the root is no ancestor.
  EXPECT_EQ(relation_to_prefix("", "/"), Relation::Unrelated);
  // The root already ends in its own slash, so one byte is skipped. Other ancestors need their
  // length plus the slash: "/tmp/d" has 6 bytes, so the rest starts at byte 7.
  EXPECT_EQ(prefix_below(cache, 1), "tmp/d/cache");
  EXPECT_EQ(prefix_below(cache, 6), "cache");

  // A path that fails here is not necessarily invalid; it only cannot be appended to its directory
  // unchanged. "..x" passes because its dots are part of a name.
  const struct {
    std::string_view rel;
    bool plain;
  } plain[] = {{"x", true}, {"a/b/x", true}, {".x", true}, {"..x", true}, {"./x", false}, {"a/./x", false},
               {"../x", false}, {"a//x", false}, {"a/", false}, {".", false}, {"", false}, {"/x", false}};
  for (const auto& c : plain) EXPECT_EQ(plain_relative(c.rel), c.plain) << c.rel;
  for (std::string_view up : {"..", "../x", "a/..", "a/../b", "./.."}) EXPECT_TRUE(has_dotdot(up)) << up;
  for (std::string_view flat : {"x", "..x", "x..", "a/..b/c", "./x", "...", ""}) EXPECT_FALSE(has_dotdot(flat)) << flat;

  // From "/tmp/d/cache/a/b", "../c//y/" drops b, adds c, skips the empty component and adds y.
  // Five ".." from a directory three levels deep stop at "/", and the two left over have no
  // effect.
  const struct {
    std::string_view base, rel, path;
  } joins[] = {
      {"/tmp/d/cache/a/b", "x", "/tmp/d/cache/a/b/x"},
      {"/tmp/d/cache/a/b", "./x", "/tmp/d/cache/a/b/x"},
      {"/tmp/d/cache/a/b", ".", "/tmp/d/cache/a/b"},
      {"/tmp/d/cache/a/b", "../c//y/", "/tmp/d/cache/a/c/y"},
      {"/tmp/d/cache", "../../..", "/"},
      {"/tmp/d/cache", "../../../../..", "/"},
      {"/", "tmp/d/cache", "/tmp/d/cache"},
      {"/", "..", "/"},
  };
  for (const auto& c : joins) EXPECT_EQ(join_path(c.base, c.rel), c.path) << c.base << " + " << c.rel;
}

TEST(PreloadPaths, StatRecordsAreZeroBesideModeLinksAndSize) {
  struct stat st;
  // The non-zero fill makes a field that fill_stat leaves untouched show up in the comparison
  // below.
  std::memset(&st, 0xab, sizeof st);
  fill_stat(&st, kFileMode, 1, 10);
  EXPECT_EQ(st.st_mode, 0x81a4u);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_size, 10);
  // The expected record is zeroed with memset, so padding bytes are defined and the whole struct
  // can be compared with memcmp.
  struct stat want;
  std::memset(&want, 0, sizeof want);
  want.st_mode = 0x81a4;
  want.st_nlink = 1;
  want.st_size = 10;
  EXPECT_EQ(std::memcmp(&st, &want, sizeof st), 0);

  // Refilling the used record shows that nothing from the previous call has to be cleared by the
  // caller.
  fill_stat(&st, kDirMode, 2, 0);
  EXPECT_EQ(st.st_mode, 0x41edu);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_nlink, 2u);

  struct statx sx;
  std::memset(&sx, 0xab, sizeof sx);
  // A size of 2^40 does not fit in 32 bits, so a narrowing step on the way would be noticed.
  fill_statx(&sx, kFileMode, 1, 1ull << 40);
  EXPECT_EQ(sx.stx_mode, 0x81a4u);
  EXPECT_EQ(sx.stx_nlink, 1u);
  EXPECT_EQ(sx.stx_size, 1ull << 40);
  EXPECT_EQ(sx.stx_uid, 0u);
  EXPECT_EQ(sx.stx_mtime.tv_sec, 0);
  EXPECT_EQ(sx.stx_mask & STATX_SIZE, STATX_SIZE);
}

}  // namespace
}  // namespace vantu_preload
