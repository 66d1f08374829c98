// A strict YAML reader for configuration files: libyaml's event stream built into a tree that
// keeps every node's position, scalar style and tag, plus typed readers whose messages follow one
// form: "<dotted.path>: <message> at line L column C".
//
// What it keeps apart that a generic node API blurs: plain vs quoted scalars, an empty value vs
// `~`/`null` vs an absent key, a repeated key, one document vs several. Aliases are shared nodes
// (never expanded copies); nesting deeper than kMaxDepth is refused while the tree is built, so no
// reader ever recurses deeply.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/text.hpp"

namespace vantu::yaml {

inline constexpr std::size_t kMaxDepth = 128;

// 1-based; line 0 means the position is unknown.
struct Mark {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool known() const { return line != 0; }
  bool operator==(const Mark&) const = default;
};

// One reading failure. `render()` gives "path: message at line L column C", leaving out the
// parts that are empty or unknown.
struct ReadError {
  std::string path;
  std::string message;
  Mark mark;
  std::string hint{};  // a line under the message that says what would be accepted
  std::string render() const;
};

enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
enum class Style : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Flow /*collections*/, Block };

// What a scalar resolves to under YAML 1.2 core-schema rules (plain, untagged scalars) or its core tag.
struct Resolved {
  enum class Type : std::uint8_t { Null, Bool, Int, Float, Str };
  Type type = Type::Str;
  bool boolean = false;
  // Int: magnitude and sign; `wide` when it does not fit u64 (non-negative) or i64 (negative).
  unsigned __int128 magnitude = 0;
  bool negative = false;
  bool wide = false;
  double number = 0;  // Float

  bool is_u64() const { return type == Type::Int && !negative && !wide; }
  std::uint64_t u64() const { return static_cast<std::uint64_t>(magnitude); }
};

struct Node;
struct Entry {
  const Node* key;
  const Node* value;
};

struct Node {
  Kind kind = Kind::Scalar;
  Style style = Style::Plain;
  Mark mark;
  std::string tag;   // as resolved by the parser ("!direct", "tag:yaml.org,2002:str"); empty if none
  std::string text;  // scalars only
  std::vector<const Node*> items;  // sequences
  std::vector<Entry> entries;      // mappings, in document order (repeats kept)
  std::uint32_t height = 0;        // nesting levels at and below this node (scalar 0)

  bool is_scalar() const { return kind == Kind::Scalar; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  // Plain style and no tag: the scalar is subject to implicit resolution.
  bool is_plain() const { return kind == Kind::Scalar && style == Style::Plain && tag.empty(); }
  // A key followed by nothing (or "---" alone): an empty plain scalar.
  bool is_empty_plain() const { return is_plain() && text.empty(); }
  // ~, null, Null, NULL or empty, plain; or tagged !!null.
  bool is_null() const;
  Resolved resolve() const;
};

// A parsed stream. Holds at most one document; root() is null when the stream had none (empty
// text, comments only).
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  const Node* root() const { return root_; }

 private:
  friend std::expected<Document, ReadError> parse(std::string_view text);
  std::unique_ptr<std::deque<Node>> nodes_;
  const Node* root_ = nullptr;
};

// Parses the text. Refuses syntax errors (with position), a second document, nesting deeper than
// kMaxDepth ("recursion limit exceeded"), unknown anchors and invalid UTF-8.
std::expected<Document, ReadError> parse(std::string_view text);

// ---- message building blocks ---------------------------------------------------------------

// How a found value is shown: `string "x"`, "integer `5`", "floating point `1.5`",
// "boolean `true`", "unit value", "sequence", "map".
std::string describe(const Node& node);
using text::debug_quote;
// The shortest plain decimal that reads back as the same double: no exponent, no trailing ".0"
// (NaN, inf, -inf for the non-finite values).
std::string format_plain_decimal(double value);
inline bool is_valid_utf8(std::string_view t) noexcept { return text::valid_utf8(t); }
// Trims ASCII and Unicode white space at both ends.
std::string_view trim(std::string_view text);

// "a.b" + "c" -> "a.b.c"; "" + "c" -> "c".
std::string join_path(std::string_view parent, std::string_view key);
// "a.b" + 3 -> "a.b[3]".
std::string index_path(std::string_view parent, std::size_t index);

ReadError error_at(const Node* node, std::string_view path, std::string message);
// "invalid type: <found>, expected <expected>"
ReadError invalid_type(const Node& node, std::string_view path, std::string_view expected);
// "invalid value: <found>, expected <expected>"
ReadError invalid_value(const Node& node, std::string_view path, std::string_view found,
                        std::string_view expected);
// "duplicate field `k`" at the mapping that holds it.
ReadError duplicate_field(const Node& mapping, std::string_view path, std::string_view key);
// "missing field `k`" at the mapping.
ReadError missing_field(const Node* mapping, std::string_view path, std::string_view key);
// "unknown variant `v`, expected one of `a`, `b`"
ReadError unknown_variant(const Node& node, std::string_view path, std::string_view value,
                          std::span<const std::string_view> variants);
// "unknown field `k`, expected one of `a`, `b`" (or "expected `a`" / "there are no fields").
ReadError unknown_field(const Node& key, std::string_view path, std::string_view name,
                        std::span<const std::string_view> fields);
// "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);

// ---- typed readers --------------------------------------------------------------------------
// `node` is the value node; `path` its dotted path. Absent values are the caller's business
// (defaults), except where a reader takes a nullable node.

template <class T>
using Read = std::expected<T, ReadError>;

// true/True/TRUE/false/False/FALSE, plain only: else "a boolean".
Read<bool> read_bool(const Node& node, std::string_view path);
// A plain integer (decimal, 0x/0o/0b, optional '+') within [0, max]. Quoted values, other text,
// negative numbers and numbers beyond 64 bits are type errors; in 64 bits but above `max` a range
// error. `type_name` is the expected part ("u8", "u16", "u32", "u64", "usize").
Read<std::uint64_t> read_unsigned(const Node& node, std::string_view path, std::uint64_t max,
                                  std::string_view type_name);
// An integer or a float, plain; "f64".
Read<double> read_f64(const Node& node, std::string_view path);
// The text of any scalar, whatever its quoting. Sequences and mappings are type errors with
// `expected`.
Read<std::string> read_string(const Node& node, std::string_view path, std::string_view expected = "a string");
// A null form is unset; otherwise as read_string.
Read<std::optional<std::string>> read_optional_string(const Node& node, std::string_view path,
                                                      std::string_view expected = "a string");
// A sequence, or an empty plain value as the empty list; anything else "a sequence".
Read<std::span<const Node* const>> read_sequence(const Node& node, std::string_view path);
// A sequence of texts.
Read<std::vector<std::string>> read_string_list(const Node& node, std::string_view path);
// An enumeration name: a scalar compared exactly with `variants`, or a local tag "!name" with an
// empty value. Returns the index. Sequences and mappings: "a YAML tag starting with '!'".
Read<std::size_t> read_variant(const Node& node, std::string_view path, std::span<const std::string_view> variants);

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// Walks one record: `node` may be null (absent) or an empty plain value, both an empty mapping;
// any other non-mapping is "invalid type: <found>, expected <expected_struct>". For each key
// matching names[i], `field(i, value, value_path)` is called in document order; a name met a
// second time is "duplicate field `k`"; keys that are not scalars are refused; unknown keys are
// skipped or refused with the unknown-field message.
using FieldFn = std::function<std::expected<void, ReadError>(std::size_t index, const Node& value,
                                                             const std::string& path)>;

// While one lives on a thread, read_record notes there the dotted path of every key it skips
// (first occurrence only), so a reader can tell its user which keys it ignored. Scopes nest: the
// innermost one collects.
class SkippedKeys {
 public:
  SkippedKeys();
  ~SkippedKeys();
  SkippedKeys(const SkippedKeys&) = delete;
  SkippedKeys& operator=(const SkippedKeys&) = delete;
  const std::vector<std::string>& paths() const { return paths_; }
  void note(std::string path);

 private:
  std::vector<std::string> paths_;
  SkippedKeys* outer_;
};
std::expected<void, ReadError> read_record(const Node* node, std::string_view path,
                                           std::string_view expected_struct,
                                           std::span<const std::string_view> names, UnknownKeys unknown,
                                           const FieldFn& field);

}  // namespace vantu::yaml
