#include "assets/src/archive.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes zstd(const Bytes& stream) {
  auto c = vantu_assets::compress_stream(stream, 3);
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string text(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

Bytes two_records() {
  Bytes s;
  vantu_assets::append_record(s, "index.html", bytes("<html>"));
  vantu_assets::append_record(s, "assets/app.js", bytes("x=1"));
  return s;
}

TEST(AssetsArchive, EmptyFrameIsAnEmptyArchive) {
  auto a = vantu_assets::parse_archive(zstd({}));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 0u);
}

TEST(AssetsArchive, RecordsRoundTripAndLaterDuplicateWins) {
  Bytes s = two_records();
  vantu_assets::append_record(s, "", bytes("empty path"));
  vantu_assets::append_record(s, "empty.txt", {});
  vantu_assets::append_record(s, "index.html", bytes("second"));
  auto a = vantu_assets::parse_archive(zstd(s));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(text(*a->get("index.html")), "second");
  EXPECT_EQ(text(*a->get("assets/app.js")), "x=1");
  EXPECT_EQ(text(*a->get("")), "empty path");
  ASSERT_TRUE(a->get("empty.txt").has_value());
  EXPECT_TRUE(a->get("empty.txt")->empty());
  // Archive paths have no leading '/' and matching is exact.
  EXPECT_FALSE(a->get("/index.html").has_value());
  EXPECT_FALSE(a->get("INDEX.HTML").has_value());
}

TEST(AssetsArchive, TruncationsGiveTheirTexts) {
  const Bytes full = two_records();
  // First record: 4 + 10 + 8 + 6 = 28 bytes.
  struct Case {
    std::size_t keep;
    const char* error;
  } cases[] = {
      {2, "asset archive truncated in path_len"},
      {4 + 5, "asset archive truncated in path"},
      {4 + 10 + 3, "asset archive truncated in data_len"},
      {4 + 10 + 8 + 2, "asset archive truncated in data"},
      {28 + 1, "asset archive truncated in path_len"},
      {full.size() - 1, "asset archive truncated in data"},
  };
  for (const auto& c : cases) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.keep));
    auto direct = vantu_assets::parse_records(cut);
    ASSERT_FALSE(direct.has_value()) << c.keep;
    EXPECT_EQ(direct.error(), c.error) << c.keep;
    auto packed = vantu_assets::parse_archive(zstd(cut));
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error(), c.error);
  }
}

TEST(AssetsArchive, DataLengthThatWouldWrapIsTruncation) {
  Bytes s = {1, 0, 0, 0, 'a', 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'z'};
  auto a = vantu_assets::parse_records(s);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "asset archive truncated in data");
}

TEST(AssetsArchive, InvalidUtf8PathAndBrokenFramesFail) {
  Bytes s;
  vantu_assets::append_record(s, "ok", bytes("1"));
  vantu_assets::append_record(s, std::string_view("\xC3\x28", 2), bytes("2"));
  auto a = vantu_assets::parse_records(s);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "invalid utf-8 sequence of 1 bytes from index 0");

  Bytes frame = zstd(two_records());
  Bytes cut(frame.begin(), frame.end() - 3);
  EXPECT_FALSE(vantu_assets::parse_archive(cut).has_value());
  EXPECT_FALSE(vantu_assets::parse_archive(bytes("not a zstd frame")).has_value());
  EXPECT_FALSE(vantu_assets::parse_archive({}).has_value());
}

TEST(AssetsArchive, ContentTypes) {
  const std::pair<const char*, const char*> table[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "application/octet-stream"},
      {"page.htm", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"assets/index.js.map", "application/json; charset=utf-8"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"m.mjs", "application/javascript; charset=utf-8"},
      {"x.js", "application/javascript; charset=utf-8"},
      {"d.json", "application/json; charset=utf-8"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpg", "image/jpeg"},
      {"i.jpeg", "image/jpeg"},
      {"i.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"v1.2/README", "application/octet-stream"},
      {"dir.css/name", "application/octet-stream"},
      {"dir.d/name", "application/octet-stream"},
      {"sitemap.xml", "application/octet-stream"},
      {"app.wasm", "application/octet-stream"},
  };
  for (const auto& [path, type] : table) EXPECT_EQ(vantu_assets::content_type(path), type) << path;
}

TEST(AssetsArchive, PackedDirectoryServesItsFiles) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vantu-assets-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "assets");
  fs::create_directories(dir / ".hidden");
  auto write = [&](const fs::path& p, std::string_view body) {
    std::ofstream(p, std::ios::binary) << body;
  };
  write(dir / "index.html", "<!doctype html>");
  write(dir / "assets" / "index-abc.js", "console.log(1)");
  write(dir / ".gitkeep", "");
  write(dir / ".hidden" / "x.txt", "skip");
  auto blob = vantu_assets::pack_directory(dir.string(), 3);
  fs::remove_all(dir);
  ASSERT_TRUE(blob.has_value()) << blob.error();
  auto a = vantu_assets::parse_archive(*blob);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->size(), 2u);
  EXPECT_EQ(text(*a->get("index.html")), "<!doctype html>");
  EXPECT_EQ(text(*a->get("assets/index-abc.js")), "console.log(1)");
  EXPECT_EQ(vantu_assets::content_type("assets/index-abc.js"), "application/javascript; charset=utf-8");

  auto missing = vantu_assets::pack_directory((dir / "absent").string(), 3);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(vantu_assets::parse_archive(*missing)->size(), 0u);
}

TEST(AssetsArchive, EmbeddedArchivesParseAndAreStable) {
  // Built from whatever the site directories held at build time (possibly nothing).
  const auto& c1 = vantu_assets::console_archive();
  const auto& c2 = vantu_assets::console_archive();
  EXPECT_EQ(&c1, &c2);
  const auto& d = vantu_assets::docs_archive();
  (void)d;
  EXPECT_EQ(vantu_assets::console_asset("index.html").has_value(), c1.get("index.html").has_value());
}

}  // namespace
