#include "plugin/src/optimizer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vantu_nixl {
namespace {

constexpr std::uint64_t A = 0x10000, B = 0x20000, C = 0x90000, K4 = 4096;

struct Case {
  const char* name;
  bool write;
  bool scatter;
  std::vector<XferOp> ops;
  std::vector<WireOp> want;
};

std::uint64_t counted(const std::vector<WireOp>& w) {
  return std::accumulate(w.begin(), w.end(), std::uint64_t{0}, [](std::uint64_t s, const WireOp& o) { return s + o.count; });
}

std::string show(const std::vector<WireOp>& v) {
  std::string s;
  for (const auto& w : v) {
    s += "{" + w.key + " local=" + std::to_string(w.local) + " off=" + std::to_string(w.offset) +
         " len=" + std::to_string(w.len) + " count=" + std::to_string(w.count) + " extra=[";
    for (const auto& p : w.extra)
      s += "(" + std::to_string(p.local) + "," + std::to_string(p.offset) + "," + std::to_string(p.len) + ")";
    s += "]} ";
  }
  return s;
}

TEST(Optimizer, Cases) {
  const std::vector<Case> cases = {
      {"contiguous writes merge", true, true, {{"k", A, 0, K4}, {"k", A + K4, K4, K4}}, {{"k", {}, A, 0, 2 * K4, 2}}},
      {"reversed writes merge after the sort", true, true, {{"k", A + K4, K4, K4}, {"k", A, 0, K4}},
       {{"k", {}, A, 0, 2 * K4, 2}}},
      {"writes from unrelated addresses stay apart", true, true, {{"k", A, 0, K4}, {"k", C, K4, K4}},
       {{"k", {}, A, 0, K4, 1}, {"k", {}, C, K4, K4, 1}}},
      {"zero-length write is dropped", true, true, {{"k", A, 0, 0}, {"k", B, 0, K4}}, {{"k", {}, B, 0, K4, 1}}},
      {"writes sort by key bytes, a prefix first", true, true,
       {{"nixl_10", A, 0, K4}, {"nixl_1", B, 0, K4}, {"nixl_\xff", C, 0, K4}},
       {{"nixl_1", {}, B, 0, K4, 1}, {"nixl_10", {}, A, 0, K4, 1}, {"nixl_\xff", {}, C, 0, K4, 1}}},
      {"equal writes keep descriptor order", true, true, {{"k", B, 0, K4}, {"k", A, 0, K4}},
       {{"k", {}, A, 0, K4, 1}, {"k", {}, B, 0, K4, 1}}},
      {"two reads of one range: lower buffer is primary", false, true, {{"k", B, 0, K4}, {"k", A, 0, K4}},
       {{"k", {{B, 0, K4}}, A, 0, K4, 2}}},
      {"touching reads into one buffer become one read", false, true, {{"k", A, 0, K4}, {"k", A + K4, K4, K4}},
       {{"k", {}, A, 0, 2 * K4, 2}}},
      {"touching reads into unrelated buffers split back", false, true, {{"k", A, 0, K4}, {"k", C, K4, K4}},
       {{"k", {}, A, 0, K4, 1}, {"k", {}, C, K4, K4, 1}}},
      {"partial overlap stays two reads", false, true, {{"k", A, 0, K4}, {"k", B, K4 / 2, K4}},
       {{"k", {}, A, 0, K4, 1}, {"k", {}, B, K4 / 2, K4, 1}}},
      {"contained read is copied out of the primary", false, true, {{"k", A, 0, 2 * K4}, {"k", B, 1024, 1024}},
       {{"k", {{B, 1024, 1024}}, A, 0, 2 * K4, 2}}},
      {"contained read given first moves its offset", false, true, {{"k", B, 1024, 1024}, {"k", A, 0, 2 * K4}},
       {{"k", {{B, 1024, 1024}}, A, 0, 2 * K4, 2}}},
      {"without scatter a shared range splits", false, false, {{"k", A, 0, K4}, {"k", B, 0, K4}},
       {{"k", {}, A, 0, K4, 1}, {"k", {}, B, 0, K4, 1}}},
      {"without scatter a single piece stays merged", false, false, {{"k", A, 0, K4}, {"k", A + K4, K4, K4}},
       {{"k", {}, A, 0, 2 * K4, 2}}},
      {"one entry without primary splits every multi-piece read", false, true,
       {{"k", A, 0, K4}, {"k", B, 0, K4}, {"j", A + 8 * K4, 0, K4}, {"j", C, K4, K4}},
       {{"j", {}, A + 8 * K4, 0, K4, 1}, {"j", {}, C, K4, K4, 1}, {"k", {}, A, 0, K4, 1}, {"k", {}, B, 0, K4, 1}}},
      {"split keeps the counts of merged pieces", false, true,
       {{"k", A, 0, K4}, {"k", A + K4, K4, K4}, {"k", C, 2 * K4, K4}},
       {{"k", {}, A, 0, 2 * K4, 2}, {"k", {}, C, 2 * K4, K4, 1}}},
      {"reads sorted then joined across keys", false, true, {{"k", A + K4, K4, K4}, {"j", C, 0, K4}, {"k", A, 0, K4}},
       {{"j", {}, C, 0, K4, 1}, {"k", {}, A, 0, 2 * K4, 2}}},
      {"zero-length read is dropped", false, true, {{"k", A, 0, 0}}, {}},
      {"ends saturate instead of wrapping", false, true, {{"k", A, ~0ULL - 10, 100}, {"k", B, 0, K4}},
       {{"k", {}, B, 0, K4, 1}, {"k", {}, A, ~0ULL - 10, 100, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.write ? optimize_writes(c.ops) : optimize_reads(c.ops, c.scatter);
    EXPECT_EQ(got, c.want) << show(got);
    std::uint64_t nonzero = 0;
    for (const auto& o : c.ops) nonzero += o.len != 0;
    EXPECT_EQ(counted(got), nonzero);
  }
}

}  // namespace
}  // namespace vantu_nixl
