/*
 * Produces the admin CLI's terminal text: colour decisions, painted fragments, compact numbers,
 * display widths and boxed tables. Styling rests on two separate questions, whether stdout is a
 * terminal and whether colour is on, and the answers can differ. Cell text carries its escape
 * sequences with it, so measuring, wrapping and padding all go through helpers that give those
 * sequences no width. A table is split into lines and measured, narrowed and wrapped only when it
 * exceeds a width limit, then padded and framed. The only mutable state is the pair of test
 * overrides, which are read on each query, and a colour decision that is made once per process.
 */
#include "server/src/admin_cli/admin_cli_table.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <iterator>
#include <utility>

namespace vantu::main_linux::admin_cli {

namespace {

// -1: no override; 0 or 1: pinned by a test.
std::atomic<int> g_terminal_override{-1};
// Kept apart from the terminal override because paint asks about colour, while header_paint and
// usage_bar ask about the terminal.
std::atomic<int> g_colour_override{-1};

// An empty value counts as set; only an unset variable or exactly "0" gives false. An empty
// NO_COLOR therefore turns colour off.
bool set_not_zero(EnvLookup env, const char* name) {
  const char* v = env(name);
  return v != nullptr && std::strcmp(v, "0") != 0;
}

// FORCE_COLOR: "", "true" and non-numbers force; "false" and numbers equal to 0 do not.
bool forced(EnvLookup env) {
  if (const char* v = env("FORCE_COLOR")) {
    std::string_view s(v);
    if (s == "false") return false;
    // "0" and "00" do not force, "10" does, and "-1" is not all digits, so it forces through the
    // last return. The emptiness test is needed because all_of is true for an empty range, which
    // would make an empty value count as zero.
    if (!s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::any_of(s.begin(), s.end(), [](char c) { return c != '0'; });
    return true;
  }
  // Reached only when FORCE_COLOR is unset, so FORCE_COLOR=0 also hides CLICOLOR_FORCE.
  return set_not_zero(env, "CLICOLOR_FORCE");
}

// Presence alone counts here: CI=0 or an empty CI still marks an automated build.
bool automated_build(EnvLookup env) {
  static constexpr const char* kMarkers[] = {"CI",         "CONTINUOUS_INTEGRATION", "BUILD_NUMBER", "RUN_ID",
                                             "GITHUB_ACTIONS", "GITLAB_CI",          "BUILDKITE",    "TF_BUILD",
                                             "JENKINS_URL", "TEAMCITY_VERSION"};
  return std::any_of(std::begin(kMarkers), std::end(kMarkers), [&](const char* n) { return env(n) != nullptr; });
}

const char* real_env(const char* name) { return std::getenv(name); }

// `n` counts copies of the unit, not bytes. The box glyphs take three bytes each, so the result
// can be longer than `n`.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// One UTF-8 sequence at `i`; invalid bytes decode one at a time as U+FFFD.
char32_t decode_utf8(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). Each path moves `i` forward by at least one byte, which is what ends the
  // callers' loops.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length and the top bits, and each later byte adds six more. For "│"
  // (E2 94 82), c goes from 0x2 to 0x94 and then to 0x2502.
  int len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, c = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) len = 4, c = b0 & 0x07;
  else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the text gives up only its lead byte; the bytes after it are
  // decoded on the next calls.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    // Only the lead byte is skipped, so the bytes E2 41 42 decode as U+FFFD, 'A', 'B' and the
    // letters are not swallowed.
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return c;
}

// Length of the escape sequence starting at s[i] (an ESC byte): CSI up to its final byte, OSC
// up to BEL or ESC \, otherwise ESC and one byte.
std::size_t escape_length(std::string_view s, std::size_t i) {
  // The result is at least 1 even for a lone ESC at the end, so a loop that adds it to its index
  // moves on.
  if (i + 1 >= s.size()) return 1;
  const char k = s[i + 1];
  if (k == '[') {
    std::size_t j = i + 2;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      // For ESC [ 3 1 m, '3' and '1' are parameter bytes and 'm' is the final byte at offset 4,
      // which gives a length of 5.
      if (b >= 0x40 && b <= 0x7E) return j + 1 - i;
      if (b < 0x20 || b > 0x3F) return j - i;  // malformed: stop before the stray byte
      ++j;
    }
    return s.size() - i;
  }
  if (k == ']') {
    std::size_t j = i + 2;
    while (j < s.size()) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
      ++j;
    }
    // An unterminated sequence claims the rest of the text, so none of it counts as visible.
    return s.size() - i;
  }
  return 2;
}

// Counts characters, not columns: a wide character counts once, and the bytes of an escape
// sequence count like any others. Callers should pass unpainted text.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode_utf8(s, i);
    ++n;
  }
  return n;
}

// East Asian Wide (W) and Fullwidth (F) ranges of Unicode 15.1's EastAsianWidth.txt.
struct Range {
  // Both ends are inclusive.
  char32_t lo, hi;
};
// Must stay sorted and free of overlaps, because in_ranges does a binary search.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFF},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},
    {0x31EF, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD},
    {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Characters that take no column: combining marks, zero-width format characters, variation
// selectors and the medial/final Hangul jamo.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},
    {0xD7B0, 0xD7FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Finds the first range that starts after `c`; only the range before it can hold `c`. For 0x231B
// in kWide that next range starts at 0x2329, and the one before it ends at 0x231B, so the answer
// is true. When `c` lies below the whole table there is no range before, hence the check against
// `table`.
template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  const Range* it = std::upper_bound(table, end, c, [](char32_t v, const Range& r) { return v < r.lo; });
  return it != table && c <= (it - 1)->hi;
}

// One visible unit of a cell line: an escape sequence (width 0) or one character.
struct Piece {
  // A view into the text given to pieces_of, so a piece must not outlive that text.
  std::string_view bytes;
  int width = 0;
  bool escape = false;
  bool space = false;
};

// The pieces joined in order give back the input byte for byte, so wrapping can rebuild lines from
// them without losing escapes.
std::vector<Piece> pieces_of(std::string_view s) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      const std::size_t n = escape_length(s, i);
      out.push_back({s.substr(i, n), 0, true, false});
      i += n;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, i);
    out.push_back({s.substr(start, i - start), char_width(c), false, c == U' '});
  }
  return out;
}

// SGR state carried over a wrap: the sequences since the last reset.
void track_sgr(std::string& active, std::string_view esc) {
  // Only CSI sequences that end in 'm' set colours or attributes. The length test comes first
  // because the shortest one, ESC [ m, has three bytes.
  if (esc.size() < 3 || esc[1] != '[' || esc.back() != 'm') return;
  const std::string_view params = esc.substr(2, esc.size() - 3);
  // The parameters are compared as a whole. The closers that paint writes, 39 and 0, empty the
  // string, while "31;1" is appended as it stands.
  if (params.empty() || params == "0" || params == "39" || params == "22" || params == "49") active.clear();
  else active.append(esc);
}

// Wraps one line of a cell to `width` columns: at the last space when there is one, otherwise
// between characters. Open paints are closed at each break and reopened on the next line.
std::vector<std::string> wrap_line(std::string_view line, std::size_t width) {
  if (display_width(line) <= width) return {std::string(line)};
  const std::vector<Piece> ps = pieces_of(line);
  std::vector<std::vector<Piece>> lines;
  std::vector<Piece> cur;
  std::size_t cur_w = 0;
  auto width_of = [](const std::vector<Piece>& v) {
    std::size_t w = 0;
    for (const auto& p : v) w += static_cast<std::size_t>(p.width);
    return w;
  };
  for (const Piece& p : ps) {
    // Pieces of width 0 never start a new line, so escapes and combining marks stay with the text
    // before them. The cur_w > 0 test lets a line take its first visible character whatever its
    // width, so no break leaves an empty line.
    if (p.width > 0 && cur_w > 0 && cur_w + static_cast<std::size_t>(p.width) > width) {
      std::vector<Piece> next;
      // Breaks at the last space and carries the tail over. With width 5, "ab cdef" overflows at
      // 'e' while the line holds "ab cd"; "ab" is emitted, the space is dropped, and "cd" grows
      // into "cdef".
      auto sp = std::find_if(cur.rbegin(), cur.rend(), [](const Piece& q) { return q.space; });
      if (sp != cur.rend()) {
        // base() points one past the element that the reverse iterator refers to, hence the step
        // back.
        auto at = sp.base() - 1;  // the space itself
        next.assign(at + 1, cur.end());
        cur.erase(at, cur.end());
      }
      lines.push_back(std::move(cur));
      cur = std::move(next);
      cur_w = width_of(cur);
      if (p.space && cur_w == 0) continue;  // no line starts with the space it broke at
    }
    cur.push_back(p);
    cur_w += static_cast<std::size_t>(p.width);
  }
  lines.push_back(std::move(cur));

  std::vector<std::string> out;
  std::string active;
  for (const auto& l : lines) {
    // `active` still holds the paints left open by the line before, so they are reopened ahead of
    // the text.
    std::string text = active;
    for (const Piece& p : l) {
      text.append(p.bytes);
      if (p.escape) track_sgr(active, p.bytes);
    }
    // Without this reset the padding and borders that follow the cell would take its colour. Red
    // "abcd" at width 2 becomes red "ab" plus a reset, then red "cd", which ends with its own
    // closer.
    if (!active.empty()) text.append("\x1b[0m");
    out.push_back(std::move(text));
  }
  return out;
}

// Gives one line more than there are newlines, so empty text still yields one empty line and no
// cell ends up without lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return left in the text would move the cursor back and spoil the drawn row.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.emplace_back(l);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Pads but does not cut: text wider than `width` comes back as it is. When centring, an odd space
// goes to the right, so a one-column dot in width 4 gets one space before it and two after.
std::string aligned(std::string_view text, std::size_t width, Align align) {
  const std::size_t w = display_width(text);
  const std::size_t gap = w < width ? width - w : 0;
  std::size_t left = 0;
  if (align == Align::right) left = gap;
  else if (align == Align::centre) left = gap / 2;
  std::string out(left, ' ');
  out.append(text);
  out.append(gap - left, ' ');
  return out;
}

// Column widths narrowed to `content` columns in all: columns narrower than an equal share keep
// their width; the others share what is left.
std::vector<std::size_t> fit_widths(const std::vector<std::size_t>& natural, const std::vector<std::size_t>& floor,
                                    std::size_t content) {
  // With natural widths 3, 10 and 20 and content 18, the share is 6, so the first column keeps 3.
  // The other two split 15 with a share of 7, and the odd column goes to the first of them: 3, 8,
  // 7.
  const std::size_t n = natural.size();
  std::vector<std::size_t> out(n, 0);
  std::vector<bool> fixed(n, false);
  std::size_t remaining = content, open = n;
  bool changed = true;
  while (changed && open > 0) {
    changed = false;
    // Fixing a narrow column can only raise the share for the rest, so another pass may find more
    // columns that fit. The loop ends because each repeat needs a newly fixed column.
    const std::size_t share = remaining / open;
    for (std::size_t i = 0; i < n; ++i) {
      if (!fixed[i] && natural[i] <= share) {
        out[i] = natural[i];
        fixed[i] = true;
        remaining -= natural[i];
        --open;
        changed = true;
      }
    }
  }
  if (open > 0) {
    const std::size_t share = remaining / open;
    std::size_t extra = remaining % open;
    for (std::size_t i = 0; i < n; ++i) {
      if (fixed[i]) continue;
      out[i] = share + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
    }
  }
  // The floors are applied last and win over `content`, so on a very narrow terminal the table can
  // stay wider than the limit.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::max({out[i], floor[i], std::size_t{1}});
  return out;
}

}  // namespace

// ---- styling tests ----

bool stdout_is_terminal() {
  const int o = g_terminal_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  return ::isatty(1) == 1;
}

// The first rule that matches wins. FORCE_COLOR=1 beats NO_COLOR and works in a pipe, while
// NO_COLOR beats everything after it.
bool colour_decision(EnvLookup env, bool is_terminal) {
  if (forced(env)) return true;
  if (set_not_zero(env, "NO_COLOR")) return false;
  if (const char* term = env("TERM"); term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  // IGNORE_IS_TERMINAL only lets output that is not a terminal go on to the checks below; it does
  // not turn colour on by itself.
  if (!is_terminal && !set_not_zero(env, "IGNORE_IS_TERMINAL")) return false;
  if (env("COLORTERM") != nullptr || env("TERM") != nullptr) return true;
  if (const char* tp = env("TERM_PROGRAM"); tp != nullptr && (std::strcmp(tp, "Apple_Terminal") == 0 ||
                                                              std::strcmp(tp, "iTerm.app") == 0))
    return true;
  if (set_not_zero(env, "CLICOLOR")) return true;
  return automated_build(env);
}

bool colour_on() {
  // The override is read on each call, ahead of the cached decision. That decision asks isatty
  // directly, so a pinned terminal answer cannot leak into it, and changes to the environment
  // after it is made have no effect.
  const int o = g_colour_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  // A function-local static is initialised exactly once, even on a first use from two threads.
  static const bool decided = colour_decision(real_env, ::isatty(1) == 1);
  return decided;
}

// An empty optional restores the real behaviour for that setting. The two stores are separate
// steps, so another thread could see one without the other.
void override_styling_for_tests(std::optional<bool> terminal, std::optional<bool> colour) {
  g_terminal_override.store(terminal ? (*terminal ? 1 : 0) : -1);
  g_colour_override.store(colour ? (*colour ? 1 : 0) : -1);
}

// ---- paints and glyphs ----

std::string paint(Paint p, std::string_view text) {
  if (!colour_on()) return std::string(text);
  const char* open = "";
  // 39 resets only the foreground colour. The bold paints need the full reset, since bold would
  // otherwise stay on.
  const char* close = "\x1b[39m";
  switch (p) {
    case Paint::green: open = "\x1b[32m"; break;
    case Paint::red: open = "\x1b[31m"; break;
    case Paint::yellow: open = "\x1b[33m"; break;
    case Paint::cyan: open = "\x1b[36m"; break;
    case Paint::grey: open = "\x1b[90m"; break;
    case Paint::bold_red: open = "\x1b[31;1m", close = "\x1b[0m"; break;
    case Paint::bold_cyan: open = "\x1b[36;1m", close = "\x1b[0m"; break;
  }
  return fmt::format("{}{}{}", open, text, close);
}

std::string header_paint(std::string_view text) {
  // Asks about the terminal, not about colour, so headers keep their bold, dim style on a terminal
  // even under NO_COLOR and stay plain in a pipe even when colour is forced.
  if (!stdout_is_terminal()) return std::string(text);
  return fmt::format("\x1b[1;2m{}\x1b[0m", text);
}

std::string green_dot() { return paint(Paint::green, "●"); }
std::string red_dot() { return paint(Paint::red, "●"); }
std::string grey_dash() { return paint(Paint::grey, "—"); }

// ---- compact renderings ----

std::string format_uptime(std::uint64_t s) {
  // Shows the two largest units and truncates the rest: 90061 gives "1d1h" and 3725 gives "1h02m".
  if (s >= 86400) return fmt::format("{}d{}h", s / 86400, (s % 86400) / 3600);
  if (s >= 3600) return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
  if (s >= 60) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}s", s);
}

std::string format_count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // is at i = 1 and i = 4, giving "1,234,567"; the i > 0 test keeps "123" from starting with
    // one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so the largest 64-bit value prints as "16384.00 PiB". 1536 prints as
  // "1.50 KiB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string usage_bar(std::uint64_t percent) {
  // The division rounds down, so 50 fills 12 of the 24 cells and 3 fills none. The cap at 100 also
  // keeps the unsigned 24 - filled below from wrapping.
  const std::uint64_t filled = std::min<std::uint64_t>(percent, 100) * 24 / 100;
  const std::string full = repeat("█", filled), light = repeat("░", 24 - filled);
  if (!stdout_is_terminal()) return full + light;
  return paint(Paint::cyan, full) + paint(Paint::grey, light);
}

std::string section_rule(std::string_view title) {
  const std::size_t n = scalar_count(title);
  // A title of 10 characters gets 50 dashes, so shorter titles all give the same total length.
  // Titles of 60 or more keep one dash, which also avoids an unsigned wrap.
  const std::size_t fill = n < 60 ? 60 - n : 1;
  return fmt::format("{} {} {}", paint(Paint::grey, "──"), paint(Paint::bold_cyan, title),
                     paint(Paint::grey, repeat("─", fill)));
}

std::string truncate_cell(std::string_view text) {
  // The ellipsis counts towards the limit: 61 characters become 59 plus "…". The cut falls between
  // decoded characters, so it does not split a UTF-8 sequence.
  if (scalar_count(text) <= 60) return std::string(text);
  std::size_t i = 0;
  for (int k = 0; k < 59; ++k) decode_utf8(text, i);
  return std::string(text.substr(0, i)) + "…";
}

// ---- display width ----

int char_width(char32_t c) {
  if (c == 0) return 0;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  // Both tables start at 0x300 or later, so this shortcut skips the searches for common Latin
  // text. A lower table entry would never be reached.
  if (c < 0x300) return 1;
  if (in_ranges(kZero, c)) return 0;
  if (in_ranges(kWide, c)) return 2;
  return 1;
}

std::string strip_escapes(std::string_view s) {
  // Copying byte by byte is enough, because an ESC byte cannot occur inside a valid multi-byte
  // UTF-8 sequence.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escape_length(s, i);
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::size_t display_width(std::string_view s) {
  // Uses the same escape and width rules as pieces_of, so measuring and wrapping agree. Control
  // characters, newlines included, add nothing, so multi-line text must be split first.
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += escape_length(s, i);
      continue;
    }
    w += static_cast<std::size_t>(char_width(decode_utf8(s, i)));
  }
  return w;
}

// ---- tables ----

Cell heading(std::string_view text, Align align) { return Cell(header_paint(text), align); }

const BoxStyle& admin_box_style() {
  // The strings are matched to members by position, so adding or dropping one shifts those after
  // it.
  static const BoxStyle style{
      "│", "│", "─", "─",                       // borders
      "╞", "═", "╪", "╡",                       // header separator
      "┆", "",  "",  "",  "",                   // vertical lines; no lines between body rows
      "┬", "┴",                                 // border intersections
      "╭", "╮", "╰", "╯",                       // rounded corners
  };
  return style;
}

Table new_table() { return Table(admin_box_style()); }

std::optional<std::size_t> terminal_width() {
  winsize ws{};
  // The controlling terminal is asked first, which gives a width even when stdout is redirected.
  // O_NOCTTY keeps the open from changing the process's controlling terminal.
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (tty >= 0) {
    // A reported width of 0 means the size is unknown, so it is treated like a failed call.
    const bool ok = ::ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0;
    ::close(tty);
    if (ok) return ws.ws_col;
  }
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

std::string Table::render() const {
  std::optional<std::size_t> width;
  // Output that goes elsewhere gets no limit, so tables in pipes and files keep their natural
  // width.
  if (stdout_is_terminal()) width = terminal_width();
  return render(width);
}

std::string Table::render(std::optional<std::size_t> max_width) const {
  // The longest row sets the column count, and shorter rows are filled out with empty cells.
  std::size_t ncols = header_.size();
  for (const auto& r : rows_) ncols = std::max(ncols, r.size());
  if (ncols == 0) return {};

  // Every row as columns of lines.
  auto split_row = [&](const std::vector<Cell>& row) {
    std::vector<std::vector<std::string>> cols(ncols);
    for (std::size_t c = 0; c < ncols; ++c) cols[c] = split_lines(c < row.size() ? row[c].text : std::string());
    return cols;
  };
  std::vector<std::vector<std::vector<std::string>>> all;
  // Runs parallel to `all` and keeps each cell's alignment within reach after its text is split.
  // The pointers refer to header_ and rows_, which this const method leaves unchanged.
  std::vector<const std::vector<Cell>*> sources;
  const bool has_header = !header_.empty();
  if (has_header) {
    all.push_back(split_row(header_));
    sources.push_back(&header_);
  }
  for (const auto& r : rows_) {
    all.push_back(split_row(r));
    sources.push_back(&r);
  }

  std::vector<std::size_t> natural(ncols, 0), floor(ncols, 1);
  for (const auto& row : all)
    for (std::size_t c = 0; c < ncols; ++c)
      for (const auto& line : row[c]) {
        natural[c] = std::max(natural[c], display_width(line));
        // A character cannot be split, so a column holding a two-column one needs a floor of 2.
        for (const Piece& p : pieces_of(line)) floor[c] = std::max(floor[c], static_cast<std::size_t>(p.width));
      }

  std::vector<std::size_t> widths = natural;
  // Each column has two spaces of padding, with ncols - 1 separators and two outer borders: 3
  // columns give 6 + 2 + 2 = 10. This relies on border strings one column wide.
  const std::size_t frame = 3 * ncols + 1;  // borders, separators and the padding around cells
  std::size_t total = frame;
  for (auto w : natural) total += w;
  if (max_width && total > *max_width) {
    // The test avoids an unsigned wrap when the terminal is narrower than the frame; with content
    // 0 the floors decide the widths.
    const std::size_t content = *max_width > frame ? *max_width - frame : 0;
    widths = fit_widths(natural, floor, content);
    for (auto& row : all)
      for (std::size_t c = 0; c < ncols; ++c) {
        std::vector<std::string> wrapped;
        for (const auto& line : row[c])
          for (auto& piece : wrap_line(line, widths[c])) wrapped.push_back(std::move(piece));
        row[c] = std::move(wrapped);
      }
  }

  const BoxStyle& s = style_;
  // The extra 2 covers the padding around a cell, so junctions line up with the vertical lines.
  // `widths` is captured by reference and already holds any narrowed values.
  auto rule = [&](const std::string& left, const std::string& fill, const std::string& mid, const std::string& right) {
    std::string out = left;
    for (std::size_t c = 0; c < ncols; ++c) {
      if (c > 0) out += mid;
      out += repeat(fill, widths[c] + 2);
    }
    out += right;
    return out;
  };
  std::vector<std::string> lines;
  if (!s.top_border.empty())
    lines.push_back(rule(s.top_left_corner, s.top_border, s.top_border_intersections, s.top_right_corner));
  for (std::size_t r = 0; r < all.size(); ++r) {
    const auto& row = all[r];
    std::size_t height = 1;
    for (const auto& col : row) height = std::max(height, col.size());
    for (std::size_t h = 0; h < height; ++h) {
      std::string out = s.left_border;
      for (std::size_t c = 0; c < ncols; ++c) {
        if (c > 0) out += s.vertical_lines;
        const Align a = c < sources[r]->size() ? (*sources[r])[c].align : Align::left;
        out += ' ';
        // Cells with fewer lines than the row's height get blank lines at the bottom, which keeps
        // the right border straight.
        out += aligned(h < row[c].size() ? std::string_view(row[c][h]) : std::string_view(), widths[c], a);
        out += ' ';
      }
      out += s.right_border;
      lines.push_back(std::move(out));
    }
    // The header gets its own rule even when no body rows follow. Horizontal lines go only between
    // body rows, not after the last one, where the bottom border is drawn.
    const bool header_row = has_header && r == 0;
    if (header_row && !s.header_line.empty())
      lines.push_back(rule(s.left_header_intersection, s.header_line, s.middle_header_intersection,
                           s.right_header_intersection));
    else if (!header_row && r + 1 < all.size() && !s.horizontal_lines.empty())
      lines.push_back(rule(s.left_border_intersections, s.horizontal_lines, s.middle_intersections,
                           s.right_border_intersections));
  }
  if (!s.bottom_border.empty())
    lines.push_back(rule(s.bottom_left_corner, s.bottom_border, s.bottom_border_intersections, s.bottom_right_corner));

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Newlines only separate lines; the result does not end with one.
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string result_table(const std::vector<ResultRecord>& records) {
  Table t = new_table();
  t.set_header({heading("SERVER"), heading(""), heading("RESPONSE")});
  // Records keep their order, and success or failure shows only as the dot in the unnamed middle
  // column.
  for (const auto& r : records) t.add_row({r.server, Cell(r.ok ? green_dot() : red_dot(), Align::centre), r.response});
  return t.render();
}

}  // namespace vantu::main_linux::admin_cli
