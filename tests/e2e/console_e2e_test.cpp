// The web console of a real `vantu start` child in Debian's chromium, driven by playwright-core
// (console_e2e.mjs) after a few hundred puts of 1 MiB. Without chromium or the npm packages it skips with
// the reason, except under CI, where it fails.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/e2e/e2e_server.hpp"
#include "tests/e2e/start_kv_client.hpp"

namespace {

namespace fs = std::filesystem;

void missing(const std::string& what) {
  if (std::getenv("CI")) FAIL() << what << " (run scripts/install-deps.sh)";
  GTEST_SKIP() << what << " (run scripts/install-deps.sh)";
}

TEST(ConsoleE2e, OverviewAndLiveMetricsInChromium) {
  if (!fs::exists(VANTU_CHROMIUM)) return missing(fmt::format("{} is missing", VANTU_CHROMIUM));
  if (!fs::exists(fs::path(VANTU_WEB) / "node_modules/playwright-core")) return missing("assets/node_modules is missing");

  std::string why;
  auto server = vantu::e2e::E2eServer::start({}, &why);
  ASSERT_TRUE(server) << why;
  vantu::e2e::KvClient client(vantu_proto::AuthKey::development());
  auto c = client.connect("127.0.0.1", server->port());
  ASSERT_TRUE(c.has_value()) << c.error();
  // 300 MiB in the memory store: the console shows that fill.
  const std::string value(1 << 20, 'v');
  for (int i = 0; i < 300; ++i) {
    auto p = client.put(fmt::format("console-e2e-{}", i), value);
    ASSERT_TRUE(p.has_value()) << p.error();
  }

  const std::string shot = VANTU_SCREENSHOT;
  const std::string cmd = fmt::format("'{}' '{}/console_e2e.mjs' --url http://127.0.0.1:{}/ --chromium '{}' --web '{}' --screenshot '{}' 2>&1",
                                      VANTU_NODE, VANTU_E2E_DIR, server->admin_port(), VANTU_CHROMIUM, VANTU_WEB, shot);
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  std::printf("%s", out.c_str());
  EXPECT_TRUE(fs::exists(shot)) << shot;
  std::printf("console screenshot: %s\n", shot.c_str());
}

}  // namespace
