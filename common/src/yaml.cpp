/*
 * Turns YAML text into a tree of nodes and reads typed values from it, reporting failures with a
 * path and a position. parse() drives libyaml and uses a stack of open containers to link nodes
 * that the Document owns, so the Document must outlive the node pointers and spans taken from it.
 * Scalars keep their text, and Node::resolve() decides on demand whether that text is null, a
 * boolean, a number or a string. The typed readers build on resolve() or on the raw text, and
 * read_record() hands known mapping keys to the caller's function together with their paths.
 */
#include "common/src/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <fmt/format.h>
#include <locale.h>
#include <unordered_map>

namespace vantu::yaml {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

std::optional<bool> bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// "0123" and "-007" are texts, not numbers: a leading zero followed by more digits.
bool digits_but_not_number(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return t.size() > 1 && t[0] == '0' &&
         std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than the radixes used here (2, 8, 10 and 16), so parse_magnitude() rejects the
  // character.
  return 99;
}

// Digits of `radix` only, at least one; nullopt on anything else or beyond 128 bits.
std::optional<unsigned __int128> parse_magnitude(std::string_view digits, unsigned radix) {
  if (digits.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    unsigned d = static_cast<unsigned>(digit_value(c));
    if (d >= radix) return std::nullopt;
    // Tests for overflow before it happens: v * radix + d fits exactly when v is at most (max - d)
    // / radix, rounded down.
    if (v > (max - d) / radix) return std::nullopt;
    v = v * radix + d;
  }
  return v;
}

// YAML 1.2 integers: optional sign, then decimal or 0x/0o/0b digits; no sign after the prefix.
std::optional<Resolved> parse_int(std::string_view t) {
  bool negative = false;
  std::string_view rest = t;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  unsigned radix = 10;
  if (rest.starts_with("0x")) {
    radix = 16;
  } else if (rest.starts_with("0o")) {
    radix = 8;
  } else if (rest.starts_with("0b")) {
    radix = 2;
  }
  if (radix != 10) rest.remove_prefix(2);
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return std::nullopt;
  if (radix == 10 && digits_but_not_number(t)) return std::nullopt;
  auto mag = parse_magnitude(rest, radix);
  if (!mag) return std::nullopt;
  // The lowest signed 128-bit value has magnitude 2^127, one more than the highest positive one.
  const unsigned __int128 i128_min_mag = static_cast<unsigned __int128>(1) << 127;
  if (negative && *mag > i128_min_mag) return std::nullopt;
  Resolved r;
  r.type = Resolved::Type::Int;
  r.magnitude = *mag;
  // "-0" becomes plain zero, so no negative zero reaches the integer paths.
  r.negative = negative && *mag != 0;
  // Wide means outside 64 bits: below -2^63 for negatives, above 2^64 - 1 otherwise.
  // -9223372036854775808 has magnitude 2^63 and is therefore not wide.
  if (r.negative) {
    r.wide = *mag > (static_cast<unsigned __int128>(1) << 63);
  } else {
    r.wide = *mag > std::numeric_limits<std::uint64_t>::max();
  }
  return r;
}

// Created once, on first use, and shared by later calls.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// The decimal float grammar: [sign] digits [. digits] [e [sign] digits], at least one mantissa digit.
bool float_grammar(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover characters, as in "1.5x", make the whole text a non-number.
  return i == t.size();
}

std::optional<double> parse_float(std::string_view t) {
  std::string_view unsigned_part = t;
  if (!t.empty() && t[0] == '+') {
    unsigned_part.remove_prefix(1);
    // Without this, "+-.inf" or a similar double sign would have to be caught further down.
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) return std::nullopt;
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return INFINITY;
  if (t == "-.inf" || t == "-.Inf" || t == "-.INF") return -INFINITY;
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return NAN;
  // Runs before strtod_l, which would also take forms such as "inf", "nan", hexadecimal floats and
  // leading spaces.
  if (!float_grammar(t)) return std::nullopt;
  // strtod_l needs a terminating NUL, which a string_view does not promise.
  std::string s(t);
  // The fixed "C" locale keeps '.' as the decimal point whatever locale the process has set.
  double v = strtod_l(s.c_str(), nullptr, c_locale());
  // A value too large for a double is not a number here (it stays text).
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Tries null, boolean, integer and float in that order, and an untouched result means text. A
// decimal integer beyond 128 bits fails parse_int() but still matches the float grammar, so it
// comes back as a Float.
Resolved resolve_plain(std::string_view t) {
  Resolved r;
  if (is_null_text(t)) {
    r.type = Resolved::Type::Null;
    return r;
  }
  if (auto b = bool_text(t)) {
    r.type = Resolved::Type::Bool;
    r.boolean = *b;
    return r;
  }
  // Must come before parse_float(), whose grammar would accept "0123" and turn it into 123.0.
  if (digits_but_not_number(t)) return r;
  if (auto i = parse_int(t)) return *i;
  if (auto f = parse_float(t)) {
    r.type = Resolved::Type::Float;
    r.number = *f;
    return r;
  }
  return r;
}

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  char buf[48];
  // Digits come out lowest first, so the buffer is filled from its end. The largest 128-bit value
  // has 39 digits and fits in 48 bytes.
  char* p = buf + sizeof buf;
  while (v) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

std::string int_text(const Resolved& r) { return (r.negative ? "-" : "") + u128_text(r.magnitude); }

// libyaml counts lines and columns from 0, messages count from 1.
Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string position(const yaml_mark_t& m) { return fmt::format("line {} column {}", m.line + 1, m.column + 1); }

// Line and column of a byte offset, for reader errors that carry only an offset.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

// Ties the libyaml parser's buffers to a scope, so that the early returns in parse() release them.
// Copying is disabled because two copies would free the same buffers.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Frees an event's strings when it goes out of scope, which in parse() is the end of each loop
// round. Anything needed later has to be copied out first. The live flag is set only after a
// successful parse call, so a failed one leaves nothing to delete.
struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

ReadError syntax_error(const yaml_parser_t& p, std::string_view text) {
  ReadError err;
  std::string problem = p.problem ? p.problem : "invalid YAML";
  // Reader errors come from decoding the input, before tokens exist, so the position is worked out
  // from the byte offset.
  if (p.error == YAML_READER_ERROR) {
    Mark m = mark_at_offset(text, p.problem_offset);
    err.message = fmt::format("{} at line {} column {}", problem, m.line, m.column);
    return err;
  }
  if (p.error == YAML_MEMORY_ERROR) {
    err.message = "out of memory while parsing YAML";
    return err;
  }
  err.message = fmt::format("{} at {}", problem, position(p.problem_mark));
  if (p.context) err.message += fmt::format(", {} at {}", p.context, position(p.context_mark));
  return err;
}

Style scalar_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::Folded;
    default: return Style::Plain;
  }
}

// Null becomes an empty string, so a missing tag or anchor is stored as empty.
std::string c_text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

}  // namespace

// Gives "path: message at line L column C" with the hint on its own line. The path, the position
// and the hint are each left out when absent.
std::string ReadError::render() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark.known()) out += fmt::format(" at line {} column {}", mark.line, mark.column);
  if (!hint.empty()) out += "\n" + hint;
  return out;
}

bool Node::is_null() const {
  if (kind != Kind::Scalar) return false;
  // An explicit null tag wins over whatever the text says.
  if (tag == "tag:yaml.org,2002:null") return true;
  return is_plain() && is_null_text(text);
}

// Combines tag, style and text. An untagged scalar is interpreted only when plain, so "5" in
// quotes is text and a bare 5 is an integer. With a core tag the text is read as if plain even
// when quoted, and a mismatch such as !!int abc falls back to text.
Resolved Node::resolve() const {
  Resolved str;
  if (kind != Kind::Scalar) return str;
  if (tag.empty()) return style == Style::Plain ? resolve_plain(text) : str;
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view core = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (core == "null") {
      Resolved r;
      r.type = Resolved::Type::Null;
      return r;
    }
    Resolved r = resolve_plain(text);
    if (core == "bool" && r.type == Resolved::Type::Bool) return r;
    if (core == "int" && r.type == Resolved::Type::Int) return r;
    if (core == "float") {
      if (r.type == Resolved::Type::Float) return r;
      // An integer under a float tag is converted, so !!float 3 gives 3.0.
      if (r.type == Resolved::Type::Int) {
        r.type = Resolved::Type::Float;
        r.number = static_cast<double>(r.magnitude) * (r.negative ? -1.0 : 1.0);
        return r;
      }
    }
    // Reached by !!str and by other core tags not handled above, as well as by text that does not
    // fit its tag.
    return str;
  }
  // A local tag does not change how a plain value reads; "!" alone forces text.
  if (tag == "!" || style != Style::Plain) return str;
  return resolve_plain(text);
}

// Nodes live in a deque because appending to one leaves references to existing elements valid, and
// the tree is made of such pointers. Holding it through a unique_ptr keeps those addresses when
// the Document moves.
Document::Document() : nodes_(std::make_unique<std::deque<Node>>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

std::expected<Document, ReadError> parse(std::string_view text) {
  // The input is checked as a whole first, so later steps can work on bytes known to be UTF-8.
  if (!is_valid_utf8(text)) return std::unexpected(ReadError{"", "stream did not contain valid UTF-8", {}});
  Document doc;
  Parser parser;
  // libyaml reads from this buffer without copying it, so text has to stay alive for the whole
  // loop.
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(&parser.p, YAML_UTF8_ENCODING);

  // One container still being filled. In a mapping, pending_key holds a key until its value
  // arrives; null means that the next child is a key.
  struct Frame {
    Node* node;
    std::string anchor;
    const Node* pending_key = nullptr;
  };
  std::vector<Frame> stack;
  // A reused anchor name overwrites its entry, so later aliases see the newest node while earlier
  // ones keep theirs.
  std::unordered_map<std::string, const Node*> anchors;
  int documents = 0;
  bool root_set = false;

  // Links a finished child to the innermost open container, or makes it the root when none is
  // open. Containers arrive here only at their end event, so the height read from the child is
  // final.
  auto attach = [&](const Node* child) {
    if (stack.empty()) {
      doc.root_ = child;
      root_set = true;
      return;
    }
    Frame& f = stack.back();
    f.node->height = std::max(f.node->height, child->height + 1);
    if (f.node->kind == Kind::Sequence) {
      f.node->items.push_back(child);
    } else if (!f.pending_key) {
      f.pending_key = child;
    } else {
      f.node->entries.push_back(Entry{f.pending_key, child});
      f.pending_key = nullptr;
    }
  };
  auto too_deep = [](const yaml_mark_t& m) {
    return std::unexpected(ReadError{"", "recursion limit exceeded", mark_of(m)});
  };

  while (true) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return std::unexpected(syntax_error(parser.p, text));
    ev.live = true;
    const yaml_event_t& e = ev.e;
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        // A second document is refused as soon as it starts; an input without any document ends
        // normally with no root attached.
        if (++documents > 1) {
          return std::unexpected(
              ReadError{"", "deserializing from YAML containing more than one document is not supported", {}});
        }
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(c_text(e.data.alias.anchor));
        // Also covers a container that refers to itself: in &a [*a] the name is not registered
        // until the closing bracket, so the alias is unknown unless an earlier node used it.
        if (it == anchors.end()) {
          return std::unexpected(
              ReadError{"", fmt::format("unknown anchor `{}`", c_text(e.data.alias.anchor)), mark_of(e.start_mark)});
        }
        // The aliased subtree brings its own depth. With 3 open containers and a target of height
        // 2, the result is 5 levels, although the stack never grows past 3.
        if (stack.size() + it->second->height > kMaxDepth) return too_deep(e.start_mark);
        // Attaches the anchored node itself, not a copy, so one node can have several parents.
        attach(it->second);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node& n = doc.nodes_->emplace_back();
        n.kind = Kind::Scalar;
        n.style = scalar_style(e.data.scalar.style);
        n.mark = mark_of(e.start_mark);
        n.tag = c_text(e.data.scalar.tag);
        // Uses the explicit length because a double-quoted scalar may contain a NUL through an
        // escape, where c_text() would stop.
        n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        if (e.data.scalar.anchor) anchors[c_text(e.data.scalar.anchor)] = &n;
        attach(&n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Counts the container about to open, so the stack never exceeds kMaxDepth.
        if (stack.size() + 1 > kMaxDepth) return too_deep(e.start_mark);
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        Node& n = doc.nodes_->emplace_back();
        n.kind = seq ? Kind::Sequence : Kind::Mapping;
        n.mark = mark_of(e.start_mark);
        n.height = 1;
        if (seq) {
          n.tag = c_text(e.data.sequence_start.tag);
          n.style = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::Flow : Style::Block;
        } else {
          n.tag = c_text(e.data.mapping_start.tag);
          n.style = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::Flow : Style::Block;
        }
        // An anchor becomes usable once its node is complete, so an alias can never refer to
        // one of its own ancestors.
        stack.push_back(Frame{&n, c_text(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor)});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Take the frame off first, so that attach() sees the parent on top of the stack and not
        // the container itself.
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (!f.anchor.empty()) anchors[f.anchor] = f.node;
        attach(f.node);
        break;
      }
    }
  }
}

// ---- message building blocks ------------------------------------------------------------------


std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to
  // parse.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // digits d1 d2 ... with the decimal point after position exp + 1.
  long point = static_cast<long>(exp) + 1;
  std::string out;
  // 0.00025 arrives as 2.5e-04, so point is -3 and three zeros go between "0." and "25".
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 12.5 arrives as 1.25e+01, so point is 2 and splits "125" into "12.5".
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out == "0") neg = neg && std::signbit(value);
  return (neg ? "-" : "") + out;
}

// Names what was found, for the "invalid type" messages. Scalars are described by their resolved
// type, so a bare 5 is an integer and a quoted one a string.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "map";
    case Kind::Scalar: break;
  }
  Resolved r = node.resolve();
  switch (r.type) {
    case Resolved::Type::Null: return "unit value";
    case Resolved::Type::Bool: return fmt::format("boolean `{}`", r.boolean ? "true" : "false");
    case Resolved::Type::Int:
      // 2^64 does not fit 64 bits and reads "integer `18446744073709551616` as u128".
      if (r.wide) return fmt::format("integer `{}` as {}", int_text(r), r.negative ? "i128" : "u128");
      return fmt::format("integer `{}`", int_text(r));
    case Resolved::Type::Float: {
      std::string s = format_plain_decimal(r.number);
      // Keeps whole floats distinct from integers, as in 1000.0. Infinities and NaN get no suffix.
      if (std::isfinite(r.number) && s.find('.') == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Resolved::Type::Str: break;
  }
  return "string " + debug_quote(node.text);
}


namespace {
// Length of a white-space code point at the start (or end) of `t`, 0 if none.
std::size_t space_at_start(std::string_view t) {
  if (t.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(t[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return t.starts_with(seq) ? seq.size() : 0; };
  static constexpr std::string_view spaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : spaces) {
    if (auto k = is(sp)) return k;
  }
  // U+2000..U+200A
  if (t.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(t[1]) == 0x80 &&
      static_cast<unsigned char>(t[2]) >= 0x80 && static_cast<unsigned char>(t[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}
// Tries the last one, two and three bytes and accepts a tail only when a single space fills it
// completely. For " x" the two-byte tail starts with a one-byte space, so it does not match.
std::size_t space_at_end(std::string_view t) {
  for (std::size_t k = 1; k <= 3 && k <= t.size(); ++k) {
    std::string_view tail = t.substr(t.size() - k);
    if (space_at_start(tail) == k) return k;
  }
  return 0;
}
}  // namespace

// Removes whole code points, so no UTF-8 sequence is split. The result is a view into the caller's
// text, and it is empty when there is nothing but white space.
std::string_view trim(std::string_view text) {
  while (std::size_t k = space_at_start(text)) text.remove_prefix(k);
  while (std::size_t k = space_at_end(text)) text.remove_suffix(k);
  return text;
}

// A top-level key has no parent and gets no leading dot; "a" and "b" give "a.b".
std::string join_path(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

std::string index_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

// A null node leaves the position unknown, and render() then omits it.
ReadError error_at(const Node* node, std::string_view path, std::string message) {
  return ReadError{std::string(path), std::move(message), node ? node->mark : Mark{}};
}

ReadError invalid_type(const Node& node, std::string_view path, std::string_view expected) {
  return error_at(&node, path, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

ReadError invalid_value(const Node& node, std::string_view path, std::string_view found, std::string_view expected) {
  return error_at(&node, path, fmt::format("invalid value: {}, expected {}", found, expected));
}

// The position is that of the mapping, not of the repeated key.
ReadError duplicate_field(const Node& mapping, std::string_view path, std::string_view key) {
  return error_at(&mapping, path, fmt::format("duplicate field `{}`", key));
}

// Takes a pointer because the mapping itself may be absent.
ReadError missing_field(const Node* mapping, std::string_view path, std::string_view key) {
  return error_at(mapping, path, fmt::format("missing field `{}`", key));
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

namespace {
// The wording follows the number of names: none, one, two joined by "or", and a list from three
// on.
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  return "expected " + one_of(names);
}
}  // namespace

ReadError unknown_variant(const Node& node, std::string_view path, std::string_view value,
                          std::span<const std::string_view> variants) {
  return error_at(&node, path, fmt::format("unknown variant `{}`, {}", value, expected_names(variants)));
}

// Points at the key node, so the position is that of the unknown name.
ReadError unknown_field(const Node& key, std::string_view path, std::string_view name,
                        std::span<const std::string_view> fields) {
  return error_at(&key, path, fmt::format("unknown field `{}`, {}", name, expected_names(fields)));
}

// ---- typed readers ----------------------------------------------------------------------------

Read<bool> read_bool(const Node& node, std::string_view path) {
  Resolved r = node.resolve();
  if (node.is_scalar() && r.type == Resolved::Type::Bool) return r.boolean;
  return std::unexpected(invalid_type(node, path, "a boolean"));
}

// Separates two failures. A value that is not a u64 is an invalid type, while one above max is an
// invalid value: with max 65535, 70000 is reported as "invalid value: integer `70000`".
Read<std::uint64_t> read_unsigned(const Node& node, std::string_view path, std::uint64_t max,
                                  std::string_view type_name) {
  if (node.is_scalar()) {
    Resolved r = node.resolve();
    if (r.is_u64()) {
      if (r.u64() > max) return std::unexpected(invalid_value(node, path, fmt::format("integer `{}`", r.u64()), type_name));
      return r.u64();
    }
  }
  return std::unexpected(invalid_type(node, path, type_name));
}

Read<double> read_f64(const Node& node, std::string_view path) {
  if (node.is_scalar()) {
    Resolved r = node.resolve();
    if (r.type == Resolved::Type::Float) return r.number;
    // Integers are accepted where a float is wanted; magnitudes above 2^53 may be rounded.
    if (r.type == Resolved::Type::Int) return static_cast<double>(r.magnitude) * (r.negative ? -1.0 : 1.0);
  }
  return std::unexpected(invalid_type(node, path, "f64"));
}

Read<std::string> read_string(const Node& node, std::string_view path, std::string_view expected) {
  // Returns the text without resolving it, so bare 5, true and ~ read as "5", "true" and "~".
  if (node.is_scalar()) return node.text;
  return std::unexpected(invalid_type(node, path, expected));
}

Read<std::optional<std::string>> read_optional_string(const Node& node, std::string_view path,
                                                      std::string_view expected) {
  // Has to come before read_string(), which would return a null such as ~ as ordinary text.
  if (node.is_null()) return std::optional<std::string>();
  auto s = read_string(node, path, expected);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// The span points into the node's own list and is valid only as long as the Document. A key with
// nothing after it counts as an empty list.
Read<std::span<const Node* const>> read_sequence(const Node& node, std::string_view path) {
  if (node.is_sequence()) return std::span<const Node* const>(node.items);
  if (node.is_empty_plain()) return std::span<const Node* const>();
  return std::unexpected(invalid_type(node, path, "a sequence"));
}

Read<std::vector<std::string>> read_string_list(const Node& node, std::string_view path) {
  auto items = read_sequence(node, path);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    // The index goes into the path, so a bad second element of "hosts" is reported at "hosts[1]".
    auto s = read_string(*(*items)[i], index_path(path, i));
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// Returns the index of the name in variants. The name may be written as plain text or as a local
// tag with no content: with variants a and b, both b and !b give 1, while !b 5 is an error.
Read<std::size_t> read_variant(const Node& node, std::string_view path, std::span<const std::string_view> variants) {
  if (!node.is_scalar()) return std::unexpected(invalid_type(node, path, "a YAML tag starting with '!'"));
  std::string_view name = node.text;
  bool local_tag = node.tag.size() > 1 && node.tag[0] == '!';
  if (local_tag) {
    if (!node.text.empty()) return std::unexpected(error_at(&node, path, "invalid type: newtype variant, expected unit variant"));
    name = std::string_view(node.tag).substr(1);
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return std::unexpected(unknown_variant(node, path, name, variants));
}

namespace {
// The innermost live SkippedKeys of this thread, or null when there is none, in which case skipped
// keys go unrecorded.
thread_local SkippedKeys* skipped_keys_scope = nullptr;
}  // namespace

// Scopes form a chain through outer_, and the destructor puts the previous one back. They must
// therefore end in reverse order of creation, on the thread that made them.
SkippedKeys::SkippedKeys() : outer_(skipped_keys_scope) { skipped_keys_scope = this; }
SkippedKeys::~SkippedKeys() { skipped_keys_scope = outer_; }

void SkippedKeys::note(std::string path) {
  // Each path is kept once, in order of first appearance.
  if (std::find(paths_.begin(), paths_.end(), path) == paths_.end()) paths_.push_back(std::move(path));
}

// Walks a mapping in document order and calls field with the index of the name, the value and its
// path, stopping at the first error. It does not report absent names, so the caller has to check
// for required fields.
std::expected<void, ReadError> read_record(const Node* node, std::string_view path, std::string_view expected_struct,
                                           std::span<const std::string_view> names, UnknownKeys unknown,
                                           const FieldFn& field) {
  // An absent or empty record succeeds without a single call to field.
  if (!node || node->is_empty_plain()) return {};
  if (!node->is_mapping()) return std::unexpected(invalid_type(*node, path, expected_struct));
  std::vector<bool> seen(names.size(), false);
  for (const Entry& e : node->entries) {
    if (!e.key->is_scalar()) return std::unexpected(invalid_type(*e.key, path, "field identifier"));
    // Keys are compared by raw text, so a quoted and an unquoted spelling of one name are
    // duplicates.
    const std::string& key = e.key->text;
    auto it = std::find(names.begin(), names.end(), std::string_view(key));
    if (it == names.end()) {
      if (unknown == UnknownKeys::Refuse) return std::unexpected(unknown_field(*e.key, path, key, names));
      if (skipped_keys_scope) skipped_keys_scope->note(join_path(path, key));
      continue;
    }
    std::size_t i = static_cast<std::size_t>(it - names.begin());
    // Checked before field runs, so a repeated key never overwrites a value that was already read.
    if (seen[i]) return std::unexpected(duplicate_field(*node, path, names[i]));
    seen[i] = true;
    if (auto r = field(i, *e.value, join_path(path, names[i])); !r) return r;
  }
  return {};
}

}  // namespace vantu::yaml
