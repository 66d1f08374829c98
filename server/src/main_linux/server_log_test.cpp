#include "server/src/main_linux/server_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantu::main_linux {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/vantu-server-log-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void emit(log::Sink& sink, log::Level level, std::string_view message) {
  const log::Field fields[] = {{"k", std::string("v")}};
  if (sink.enabled(level, "vantu::main_linux")) sink.write({level, "vantu::main_linux", message, fields});
}

TEST(StartServerLog, FileAppendsAndBothOutputsShareFormatAndFilter) {
  TempDir dir;
  const fs::path file = dir.path / "vantu.log";
  { std::ofstream(file) << "old line\n"; }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ServerLogOptions o;
  o.log_level = "warn";
  o.level = "info";
  o.log_file = file.string();
  auto built = build_server_logger(o, p[1]);
  ASSERT_TRUE(built) << built.error().render();
  EXPECT_TRUE(built->file_open);
  emit(*built->sink, log::Level::Info, "vantu starting");
  emit(*built->sink, log::Level::Warn, "careful");
  built->sink.reset();
  ::close(p[1]);
  const std::string err = drain(p[0]);
  ::close(p[0]);
  const std::string text = slurp(file);
  EXPECT_TRUE(text.starts_with("old line\n")) << text;
  for (const std::string* out : {&err, &text}) {
    EXPECT_EQ(out->find("vantu starting"), std::string::npos) << *out;
    EXPECT_NE(out->find("\"careful\""), std::string::npos) << *out;  // JSON by default
  }
}

TEST(StartServerLog, FormatIsJsonOnlyForExactLowercaseText) {
  for (const auto& [format, json] : std::vector<std::pair<std::string, bool>>{{"json", true}, {"JSON", false}, {"text", false}}) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ServerLogOptions o;
    o.log_file = "none";
    o.format = format;
    auto built = build_server_logger(o, p[1]);
    ASSERT_TRUE(built);
    EXPECT_FALSE(built->file_open);
    emit(*built->sink, log::Level::Info, "hello");
    built->sink.reset();
    ::close(p[1]);
    const std::string err = drain(p[0]);
    ::close(p[0]);
    EXPECT_EQ(err.starts_with("{"), json) << format << ": " << err;
  }
}

TEST(StartServerLog, LogFileInMissingDirectoryIsFatal) {
  ServerLogOptions o;
  o.log_file = "/tmp/vantu-no-such-dir-for-log/x/vantu.log";
  auto built = build_server_logger(o);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "failed to open log file: " + o.log_file);
  ASSERT_EQ(built.error().causes().size(), 1u);
  EXPECT_NE(built.error().causes()[0].find("os error 2"), std::string::npos);
}

TEST(StartServerLog, CreatedFileHonoursUmask) {
  TempDir dir;
  const fs::path file = dir.path / "new.log";
  const mode_t old = ::umask(022);
  ServerLogOptions o;
  o.log_file = file.string();
  auto built = build_server_logger(o);
  ::umask(old);
  ASSERT_TRUE(built);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(StartServerLog, BadDirectivesAreSkippedWithNotes) {
  auto p = parse_server_filter("warn,vantu::tcp=loud,vantu::handler=info,=x");
  EXPECT_EQ(p.notes.size(), 2u);
  EXPECT_NE(p.notes[0].find("vantu::tcp=loud"), std::string::npos);
  EXPECT_TRUE(p.filter.enabled(log::Level::Warn, "vantu::main_linux"));
  EXPECT_FALSE(p.filter.enabled(log::Level::Info, "vantu::main_linux"));
  EXPECT_TRUE(p.filter.enabled(log::Level::Info, "vantu::handler"));
  EXPECT_FALSE(p.filter.enabled(log::Level::Info, "vantu::tcp"));

  auto debug = parse_server_filter("debug");
  ASSERT_EQ(debug.notes.size(), 1u);
  EXPECT_TRUE(debug.filter.enabled(log::Level::Info, "vantu::main_linux"));
}

}  // namespace
}  // namespace vantu::main_linux
