#include "client/src/engine/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace vantu_client::engine {
namespace {

using vantu::log::Level;

TEST(ClientLogFilter, LenientParsing) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::vector<std::tuple<Level, const char*, bool>> expect;
    std::size_t notes;
  };
  const Case cases[] = {
      {"unset: default filter", std::nullopt,
       {{Level::Info, "vantu_client::engine", true},
        {Level::Info, "vantu_nixl", true},
        {Level::Info, "vantu_client", true},
        {Level::Error, "vantu::storage", false},
        {Level::Info, "vantu_clientx", false}},
       0},
      {"client at warn", "vantu_client=warn",
       {{Level::Info, "vantu_client::tcp", false}, {Level::Warn, "vantu_client::tcp", true}},
       0},
      {"not UTF-8: default", std::string("\xff\xfe=info"),
       {{Level::Info, "vantu_client::engine", true}, {Level::Info, "other", false}},
       0},
      {"empty value counts as set: nothing passes", std::string(""), {{Level::Error, "vantu_client", false}}, 0},
      {"a bad directive is skipped, the rest stands", "vantu_client=loud,vantu_nixl=info,!!",
       {{Level::Error, "vantu_client", false}, {Level::Info, "vantu_nixl", true}},
       2},
      {"a misspelt level names no target: one warning, nothing passes", "verbose",
       {{Level::Error, "vantu_client", false}, {Level::Error, "vantu_nixl", false}},
       1},
      {"debug asks draw one warning", "vantu_client=debug,trace",
       {{Level::Info, "vantu_client", true}, {Level::Info, "anything", true}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    auto f = detail::lenient_filter(c.text, notes);
    EXPECT_EQ(notes.size(), c.notes);
    for (const auto& [level, target, on] : c.expect) EXPECT_EQ(f.enabled(level, target), on) << target;
  }
}

// Runs `body` in a child whose standard output and error go to files; returns both texts.
std::pair<std::string, std::string> in_child(const std::function<void()>& body) {
  char out_path[] = "/tmp/vantu-log-out-XXXXXX";
  char err_path[] = "/tmp/vantu-log-err-XXXXXX";
  int out = ::mkstemp(out_path);
  int err = ::mkstemp(err_path);
  EXPECT_GE(out, 0);
  EXPECT_GE(err, 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto slurp = [](const char* p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  std::pair<std::string, std::string> r{slurp(out_path), slurp(err_path)};
  ::close(out);
  ::close(err);
  ::unlink(out_path);
  ::unlink(err_path);
  return r;
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

TEST(ClientLogging, LinesGoToStandardErrorOnly) {
  auto [out, err] = in_child([] {
    ::unsetenv("VANTU_LOG");
    ::setenv("NO_COLOR", "1", 1);
    init_logging();
    init_logging();  // a second engine changes nothing
    std::printf("host data line\n");
    vantu::log::info("vantu_client::engine", "client event", {{"n", 1}});
    vantu::log::info("vantu::storage", "foreign event");
    std::printf("more host data\n");
  });
  EXPECT_EQ(out, "host data line\nmore host data\n");
  EXPECT_EQ(count(err, "client event"), 1u) << err;
  EXPECT_NE(err.find("vantu_client::engine"), std::string::npos);
  EXPECT_NE(err.find("n=1"), std::string::npos);
  EXPECT_EQ(err.find("foreign event"), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST(ClientLogging, ColouredInAFileUnlessNoColorIsSet) {
  auto [out, err] = in_child([] {
    ::setenv("VANTU_LOG", "vantu_client=warn", 1);
    ::setenv("NO_COLOR", "", 1);
    init_logging();
    vantu::log::info("vantu_client::engine", "quiet info");
    vantu::log::warn("vantu_client::engine", "loud warning");
  });
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(err.find("quiet info"), std::string::npos);
  EXPECT_NE(err.find("loud warning"), std::string::npos);
  EXPECT_NE(err.find('\x1b'), std::string::npos);  // a file, but NO_COLOR is empty
}

TEST(ClientLogging, HostLoggerWins) {
  auto [out, err] = in_child([] {
    auto host = std::make_shared<vantu::log::CaptureSink>();
    vantu::log::install(host);
    init_logging();
    vantu::log::info("vantu_client::engine", "client event");
    std::printf("%zu\n", host->count("client event"));
  });
  EXPECT_EQ(out, "1\n");
  EXPECT_TRUE(err.empty()) << err;
}

TEST(ClientLogging, DebugFilterWarnsOnStandardError) {
  auto [out, err] = in_child([] {
    ::setenv("VANTU_LOG", "vantu_client=debug", 1);
    init_logging();
    vantu::log::info("vantu_client::engine", "still info");
  });
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.find("debug or trace"), std::string::npos) << err;
  EXPECT_NE(err.find("still info"), std::string::npos);
}

}  // namespace
}  // namespace vantu_client::engine
