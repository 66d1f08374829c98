#include "server/src/admin_cli/admin_cli_table.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantu::main_linux::admin_cli;

// Pins the two styling tests for one test and restores the real ones afterwards.
class AdminCliStyled : public ::testing::Test {
 protected:
  void TearDown() override { override_styling_for_tests(std::nullopt, std::nullopt); }
  static void style(bool terminal, bool colour) { override_styling_for_tests(terminal, colour); }
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AdminCliFormat, UptimeCountsAndBytes) {
  const std::vector<std::pair<std::uint64_t, const char*>> uptime = {
      {0, "0s"}, {59, "59s"}, {60, "1m00s"}, {3599, "59m59s"}, {3600, "1h00m"}, {86399, "23h59m"}, {86400, "1d0h"}, {90061, "1d1h"}};
  for (const auto& [s, want] : uptime) EXPECT_EQ(format_uptime(s), want) << s;

  const std::vector<std::pair<std::uint64_t, const char*>> counts = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1048576, "1,048,576"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, want] : counts) EXPECT_EQ(format_count(n), want) << n;

  const std::vector<std::pair<std::uint64_t, const char*>> bytes = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.00 KiB"},        {1536, "1.50 KiB"},
      {4096, "4.00 KiB"},   {1048576, "1.00 MiB"},    {1ull << 50, "1.00 PiB"},  {1ull << 60, "1024.00 PiB"},
      {1073741824, "1.00 GiB"}};
  for (const auto& [n, want] : bytes) EXPECT_EQ(format_bytes(n), want) << n;
}

TEST_F(AdminCliStyled, UsageBarsRulesAndTruncation) {
  style(false, true);  // piped with FORCE_COLOR: bars stay bare, rules are coloured
  EXPECT_EQ(usage_bar(0), repeat("░", 24));
  EXPECT_EQ(usage_bar(4), repeat("░", 24));
  EXPECT_EQ(usage_bar(5), "█" + repeat("░", 23));
  EXPECT_EQ(usage_bar(50), repeat("█", 12) + repeat("░", 12));
  EXPECT_EQ(usage_bar(100), repeat("█", 24));
  EXPECT_EQ(usage_bar(250), repeat("█", 24));
  EXPECT_EQ(section_rule(""), "\x1b[90m──\x1b[39m \x1b[36;1m\x1b[0m \x1b[90m" + repeat("─", 60) + "\x1b[39m");

  style(false, false);
  EXPECT_EQ(section_rule(""), "──  " + repeat("─", 60));
  EXPECT_EQ(section_rule("a:9901"), "── a:9901 " + repeat("─", 54));
  EXPECT_EQ(display_width(section_rule(std::string(59, 'x'))), 64u);
  EXPECT_EQ(section_rule(std::string(60, 'x')), "── " + std::string(60, 'x') + " ─");
  EXPECT_EQ(section_rule(std::string(90, 'x')), "── " + std::string(90, 'x') + " ─");

  const std::string sixty(60, 'a'), sixty_one(61, 'a');
  EXPECT_EQ(truncate_cell(sixty), sixty);
  EXPECT_EQ(truncate_cell(sixty_one), std::string(59, 'a') + "…");
  EXPECT_EQ(truncate_cell(repeat("é", 60)), repeat("é", 60));
  EXPECT_EQ(truncate_cell(repeat("é", 61)), repeat("é", 59) + "…");
  EXPECT_EQ(truncate_cell(std::string(100, 'e')), std::string(59, 'e') + "…");
}

TEST_F(AdminCliStyled, PaintsFollowTheirOwnTests) {
  style(true, false);  // a terminal with NO_COLOR: no colour, header still bold and faint
  EXPECT_EQ(green_dot(), "●");
  EXPECT_EQ(red_dot(), "●");
  EXPECT_EQ(grey_dash(), "—");
  EXPECT_EQ(usage_bar(50), repeat("█", 12) + repeat("░", 12));
  EXPECT_EQ(heading("SERVER").text, "\x1b[1;2mSERVER\x1b[0m");
  EXPECT_EQ(heading("").text, "\x1b[1;2m\x1b[0m");

  style(false, true);  // piped with FORCE_COLOR: glyphs coloured, header bare
  EXPECT_EQ(green_dot(), "\x1b[32m●\x1b[39m");
  EXPECT_EQ(red_dot(), "\x1b[31m●\x1b[39m");
  EXPECT_EQ(grey_dash(), "\x1b[90m—\x1b[39m");
  EXPECT_EQ(paint(Paint::bold_red, "X"), "\x1b[31;1mX\x1b[0m");
  EXPECT_EQ(paint(Paint::yellow, "X"), "\x1b[33mX\x1b[39m");
  EXPECT_EQ(heading("SERVER").text, "SERVER");

  style(true, true);
  EXPECT_EQ(usage_bar(50), "\x1b[36m" + repeat("█", 12) + "\x1b[39m\x1b[90m" + repeat("░", 12) + "\x1b[39m");
}

TEST(AdminCliColour, DecisionFollowsTheEnvironmentConventions) {
  struct Case {
    std::map<std::string, std::string> env;
    bool terminal;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"TERM", "xterm"}}, true, true},
      {{}, true, false},  // a terminal that names nothing
      {{{"FORCE_COLOR", ""}}, false, true},
      {{{"FORCE_COLOR", "true"}}, false, true},
      {{{"FORCE_COLOR", "1"}}, false, true},
      {{{"FORCE_COLOR", "yes"}}, false, true},
      {{{"FORCE_COLOR", "0"}}, false, false},
      {{{"FORCE_COLOR", "false"}}, false, false},
      {{{"FORCE_COLOR", "0"}, {"CLICOLOR_FORCE", "1"}}, false, false},  // CLICOLOR_FORCE only without FORCE_COLOR
      {{{"FORCE_COLOR", "0"}, {"TERM", "xterm"}}, true, true},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"NO_COLOR", "1"}, {"TERM", "xterm"}}, true, false},
      {{{"NO_COLOR", "0"}, {"TERM", "xterm"}}, true, true},
      {{{"TERM", "dumb"}}, true, false},
      {{{"TERM", "xterm"}, {"IGNORE_IS_TERMINAL", "1"}}, false, true},
      {{{"TERM", "xterm"}, {"IGNORE_IS_TERMINAL", "0"}}, false, false},
      {{{"COLORTERM", "truecolor"}}, true, true},
      {{{"TERM_PROGRAM", "Apple_Terminal"}}, true, true},
      {{{"TERM_PROGRAM", "iTerm.app"}}, true, true},
      {{{"TERM_PROGRAM", "vscode"}}, true, false},
      {{{"CLICOLOR", "1"}}, true, true},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CI", "true"}}, true, true},
      {{{"CI", "true"}}, false, false},
  };
  for (const auto& c : cases) {
    static thread_local const std::map<std::string, std::string>* current = nullptr;
    current = &c.env;
    auto lookup = [](const char* name) -> const char* {
      auto it = current->find(name);
      return it == current->end() ? nullptr : it->second.c_str();
    };
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(colour_decision(lookup, c.terminal), c.want) << desc << (c.terminal ? "tty" : "pipe");
  }
}

TEST(AdminCliColour, DecidedOncePerProcessFromAnyThread) {
  bool a = false, b = false;
  std::thread t1([&] { a = colour_on(); });
  std::thread t2([&] { b = colour_on(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(colour_on(), a);
}

TEST(AdminCliWidth, EscapesWideAndCombiningCharacters) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("\x1b[32m●\x1b[39m"), 1u);
  EXPECT_EQ(display_width("\x1b[1;2m\x1b[0m"), 0u);
  EXPECT_EQ(display_width("\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\"), 4u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("한국어"), 6u);
  EXPECT_EQ(display_width("ＡＢ"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(display_width("🚀"), 2u);
  EXPECT_EQ(display_width("—…✓█░─"), 6u);
  EXPECT_EQ(strip_escapes("\x1b[31;1mBLACKLISTED\x1b[0m"), "BLACKLISTED");
}

TEST_F(AdminCliStyled, ThreeColumnExampleTableByteForByte) {
  style(false, false);
  const std::string want =
      "╭────────┬───┬──────────╮\n"
      "│ SERVER ┆   ┆ RESPONSE │\n"
      "╞════════╪═══╪══════════╡\n"
      "│ a:9901 ┆ ● ┆ healthy  │\n"
      "╰────────┴───┴──────────╯";
  EXPECT_EQ(result_table({{"a:9901", true, "healthy"}}), want);

  // Painted cells measure like bare ones: only the escapes differ.
  style(true, true);
  const std::string painted = result_table({{"a:9901", true, "healthy"}});
  EXPECT_EQ(strip_escapes(painted), want);
  EXPECT_NE(painted.find("\x1b[1;2mSERVER\x1b[0m"), std::string::npos);
  EXPECT_NE(painted.find("\x1b[32m●\x1b[39m"), std::string::npos);
}

TEST_F(AdminCliStyled, AlignmentWideCharactersAndMultiLineCells) {
  style(false, false);
  Table t = new_table();
  t.set_header({heading("A"), heading("NUM", Align::right), heading("MID", Align::centre)});
  t.add_row({"日本", Cell("7", Align::right), Cell("x", Align::centre)});
  t.add_row({"one\ntwo", Cell("12345", Align::right), Cell("ab", Align::centre)});
  const std::string want =
      "╭──────┬───────┬─────╮\n"
      "│ A    ┆   NUM ┆ MID │\n"
      "╞══════╪═══════╪═════╡\n"
      "│ 日本 ┆     7 ┆  x  │\n"
      "│ one  ┆ 12345 ┆ ab  │\n"
      "│ two  ┆       ┆     │\n"
      "╰──────┴───────┴─────╯";
  EXPECT_EQ(t.render(std::nullopt), want);
  // Wide enough: nothing changes.
  EXPECT_EQ(t.render(22), want);
}

TEST_F(AdminCliStyled, NarrowWidthWrapsInsideColumns) {
  style(false, false);
  Table t = new_table();
  t.set_header({heading("SERVER"), heading("RESPONSE")});
  t.add_row({"a:9901", "error connecting to 127.0.0.1:9901: Connection refused (os error 111)"});
  const std::string out = t.render(40);
  std::size_t start = 0, lines = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    EXPECT_EQ(display_width(std::string_view(out).substr(start, nl - start)), 40u) << out;
    start = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, 5u) << out;
  EXPECT_NE(out.find("│ a:9901 ┆ error connecting to         │"), std::string::npos) << out;

  // Paint open at a break is closed at the line end and reopened on the next line.
  Table p = new_table();
  p.set_header({heading("S")});
  p.add_row({"\x1b[31mred red red red\x1b[39m"});
  const std::string wrapped = p.render(12);
  EXPECT_NE(wrapped.find("\x1b[31mred red\x1b[0m"), std::string::npos) << wrapped;
  EXPECT_NE(wrapped.find("\x1b[31mred red\x1b[39m"), std::string::npos) << wrapped;

  // A column of wide characters never gets narrower than one of them.
  Table w = new_table();
  w.set_header({heading("日本日本日本")});
  const std::string narrow = w.render(5);
  EXPECT_NE(narrow.find("│ 日 │"), std::string::npos) << narrow;
}

}  // namespace
