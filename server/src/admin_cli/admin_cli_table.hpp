// Console output of `vantu admin`: paints and glyphs, compact numbers, usage bars, section rules
// and a boxed table renderer that measures text by its display width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantu::main_linux::admin_cli {

// ---- styling tests ----

// Whether descriptor 1 is a terminal, asked afresh each time.
bool stdout_is_terminal();
// The colour decision for standard output, made once per process.
bool colour_on();

// The colour decision from an environment lookup and the terminal test, without caching.
using EnvLookup = const char* (*)(const char* name);
bool colour_decision(EnvLookup env, bool is_terminal);

// Tests pin either styling test for the whole process; nullopt restores the real one.
void override_styling_for_tests(std::optional<bool> terminal, std::optional<bool> colour);

// ---- paints and glyphs ----

enum class Paint { green, red, yellow, cyan, grey, bold_red, bold_cyan };
// Wraps `text` in the paint's sequences when the colour decision is on.
std::string paint(Paint p, std::string_view text);
// Bold and faint when standard output is a terminal (the colour decision does not apply).
std::string header_paint(std::string_view text);

std::string green_dot();
std::string red_dot();
std::string grey_dash();

// ---- compact renderings ----

std::string format_uptime(std::uint64_t seconds);
std::string format_count(std::uint64_t n);
std::string format_bytes(std::uint64_t bytes);
// 24 cells; a percentage above 100 draws a full bar.
std::string usage_bar(std::uint64_t percent);
std::string section_rule(std::string_view title);
// At most 60 characters (Unicode scalar values): 59 and "…" when longer.
std::string truncate_cell(std::string_view text);

// ---- display width ----

// The text without ANSI escape sequences.
std::string strip_escapes(std::string_view text);
// Columns the text takes on a terminal: escapes take none, East Asian wide and full-width
// characters two, combining marks none.
std::size_t display_width(std::string_view text);
// Columns of one Unicode scalar value (0, 1 or 2).
int char_width(char32_t c);

// ---- tables ----

enum class Align { left, centre, right };

struct Cell {
  std::string text;
  Align align = Align::left;
  Cell() = default;
  Cell(std::string t, Align a = Align::left) : text(std::move(t)), align(a) {}  // NOLINT: cells from text
  Cell(const char* t, Align a = Align::left) : text(t), align(a) {}              // NOLINT
};

// A header cell: `text` with the header paint.
Cell heading(std::string_view text, Align align = Align::left);

// The renderer's 19 box components, in the renderer's order; an empty component is not drawn.
struct BoxStyle {
  std::string left_border, right_border, top_border, bottom_border;
  std::string left_header_intersection, header_line, middle_header_intersection, right_header_intersection;
  std::string vertical_lines, horizontal_lines, middle_intersections, left_border_intersections,
      right_border_intersections;
  std::string top_border_intersections, bottom_border_intersections;
  std::string top_left_corner, top_right_corner, bottom_left_corner, bottom_right_corner;
};
// "││──╞═╪╡┆    ┬┴┌┐└┘" with rounded corners.
const BoxStyle& admin_box_style();

class Table {
 public:
  explicit Table(BoxStyle style) : style_(std::move(style)) {}
  void set_header(std::vector<Cell> cells) { header_ = std::move(cells); }
  void add_row(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }
  // The lines joined by line feeds, no final line feed. With `max_width`, a wider table is
  // narrowed by wrapping cell text inside its columns.
  std::string render(std::optional<std::size_t> max_width) const;
  // Narrowed to the terminal's width when standard output is a terminal whose width is known.
  std::string render() const;

 private:
  BoxStyle style_;
  std::vector<Cell> header_;
  std::vector<std::vector<Cell>> rows_;
};

Table new_table();

// The terminal's columns (controlling terminal, else standard output), when known.
std::optional<std::size_t> terminal_width();

// One line of the `health`/`ready` result table.
struct ResultRecord {
  std::string server;
  bool ok = false;
  std::string response;
};
// The result table's text, without the final line feed.
std::string result_table(const std::vector<ResultRecord>& records);

}  // namespace vantu::main_linux::admin_cli
