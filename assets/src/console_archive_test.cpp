// The console archive this build embeds, listed and checked as the admin server relies on it: ten
// files, the shell at the top with its title, icon, one script module and one style sheet, the
// favicon and the icon sprite beside it, and under assets/ the hashed script, style sheet and the
// five subsets of one variable font.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/src/archive.hpp"

namespace {

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// Every match of `re` in `s`, by its first group.
std::vector<std::string> all(const std::string& s, const std::regex& re) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) out.push_back((*it)[1]);
  return out;
}

TEST(ConsoleArchive, LayoutNamesAndTitle) {
  const auto& archive = vantu_assets::console_archive();
  if (archive.empty()) GTEST_SKIP() << "built without the console (VANTU_CONSOLE=OFF)";

  std::string listing;
  for (auto p : archive.paths()) listing += "  " + std::string(p) + " (" + std::to_string(archive.get(p)->size()) + " bytes)\n";
  std::printf("console archive, %zu files:\n%s", archive.size(), listing.c_str());
  ASSERT_EQ(archive.size(), 10u) << listing;

  const std::regex hashed_js("assets/index-[A-Za-z0-9_-]{6,}\\.js"), hashed_css("assets/index-[A-Za-z0-9_-]{6,}\\.css");
  const std::regex font("assets/([a-z0-9-]+?)-(latin-ext|latin|cyrillic-ext|cyrillic|vietnamese)-[a-z0-9-]*?-?[A-Za-z0-9_-]{6,}\\.woff2");
  std::vector<std::string> scripts, styles, other;
  std::map<std::string, std::string> subsets;  // subset -> family
  for (auto p : archive.paths()) {
    const std::string path(p);
    std::smatch m;
    if (path == "index.html" || path == "favicon.svg" || path == "icons.svg") continue;
    if (std::regex_match(path, hashed_js)) scripts.push_back(path);
    else if (std::regex_match(path, hashed_css)) styles.push_back(path);
    else if (std::regex_match(path, m, font) && subsets.emplace(m[2], m[1]).second) {
      EXPECT_EQ(text(*archive.get(path)).substr(0, 4), "wOF2") << path;
    } else {
      other.push_back(path);
    }
  }
  for (const char* top : {"index.html", "favicon.svg", "icons.svg"}) EXPECT_TRUE(archive.get(top).has_value()) << top << "\n" << listing;
  EXPECT_EQ(scripts.size(), 1u) << listing;
  EXPECT_EQ(styles.size(), 1u) << listing;
  EXPECT_TRUE(other.empty()) << listing;
  ASSERT_EQ(subsets.size(), 5u) << listing;
  for (const auto& [subset, family] : subsets) EXPECT_EQ(family, subsets.begin()->second) << subset << ": one font in five subsets";

  // The shell: its title and icon, and exactly the script and style sheet of the archive, from
  // absolute paths under /assets/.
  const std::string index = text(*archive.get("index.html"));
  EXPECT_EQ(all(index, std::regex("<title>([^<]*)</title>")), std::vector<std::string>{"Vantu console"}) << index;
  EXPECT_EQ(all(index, std::regex("<link rel=\"icon\"[^>]*href=\"([^\"]*)\"")), std::vector<std::string>{"/favicon.svg"}) << index;
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(all(index, std::regex("<script type=\"module\"[^>]*src=\"([^\"]*)\"")), std::vector<std::string>{"/" + scripts[0]}) << index;
  EXPECT_EQ(all(index, std::regex("<script")).size(), 1u) << index;
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_EQ(all(index, std::regex("<link rel=\"stylesheet\"[^>]*href=\"([^\"]*)\"")), std::vector<std::string>{"/" + styles[0]}) << index;
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos) << index;

  // The style sheet loads the five font files it ships, by their absolute paths.
  const std::string css = text(*archive.get(styles[0]));
  std::set<std::string> fonts;
  for (const auto& u : all(css, std::regex("url\\(([^)]*\\.woff2)\\)"))) fonts.insert(u);
  EXPECT_EQ(fonts.size(), 5u) << css.substr(0, 2000);
  for (const auto& u : fonts) EXPECT_TRUE(u.starts_with("/assets/") && archive.get(u.substr(1)).has_value()) << u;

  // The icons: a sprite of symbols, and an SVG favicon.
  EXPECT_NE(text(*archive.get("icons.svg")).find("<symbol id="), std::string::npos);
  EXPECT_NE(text(*archive.get("favicon.svg")).find("<svg"), std::string::npos);
}

}  // namespace
