// The program's built-in allocator options, seen from outside as an operator would: through
// jemalloc's own statistics of a real `vantu` process.
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs `vantu --version` with MALLOC_CONF set to `conf` and returns what jemalloc printed.
std::string allocator_stats(const std::string& conf) {
  const std::string cmd = "MALLOC_CONF='" + conf + "' '" VANTU_BIN "' --version 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_EQ(::pclose(p), 0) << out;
  return out;
}

TEST(ProgramAllocator, HugePagesByDefaultAndOperatorOverrides) {
  struct Case {
    const char* conf;
    const char* want;
  };
  const Case cases[] = {
      {"stats_print:true", "opt.thp: \"always\""},
      {"thp:never,stats_print:true", "opt.thp: \"never\""},
      {"thp:default,stats_print:true", "opt.thp: \"default\""},
  };
  for (const auto& c : cases) {
    const std::string out = allocator_stats(c.conf);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.conf << "\n" << out.substr(0, 2000);
  }
  // The rest of jemalloc's defaults stay: the built-in options name only the huge pages.
  const std::string out = allocator_stats("stats_print:true");
  EXPECT_NE(out.find("opt.retain: true"), std::string::npos);
  EXPECT_NE(out.find("opt.dirty_decay_ms: 10000"), std::string::npos);
}

}  // namespace
