/*
 * Pins down the YAML reader's behaviour, with much of it checked by exact error text, so rewording
 * a message or shifting a position breaks tests here. Small YAML strings are parsed into a
 * document, a helper picks out one value node by key, and that node goes to the description,
 * record or typed reader under test. Nodes belong to their document, which therefore stays in a
 * local variable while they are used. Later tests cover number formatting, quoting, trimming and
 * path building, which need no document.
 */
#include "common/src/yaml.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace y = vantu::yaml;

namespace {

// Uses EXPECT because gtest's ASSERT works only in functions returning void. After a failed parse
// it returns an empty Document, whose null root makes value_of return nullptr.
y::Document parse_ok(std::string_view text) {
  auto d = y::parse(text);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().render());
  return d ? std::move(*d) : y::Document();
}

// The value node of `key` in a root mapping.
const y::Node* value_of(const y::Document& doc, std::string_view key) {
  // Compares key text alone, so quoting does not matter, and returns the first match when a key is
  // repeated. A missing key and a root that is not a mapping both give nullptr.
  if (!doc.root() || !doc.root()->is_mapping()) return nullptr;
  for (const auto& e : doc.root()->entries) {
    if (e.key->text == key) return e.value;
  }
  return nullptr;
}

// nested(3) is [[[]]]: the empty innermost sequence counts as a level too, so the text is exactly
// depth levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// How each scalar resolves, seen through the description used in every type error.
TEST(YamlResolve, PlainScalarsFollowCoreSchemaResolution) {
  struct Case {
    const char* text;
    const char* described;
  };
  // Near misses matter as much as hits: nUll, tRue, yes, 0X10 and 0123 all stay strings. Size
  // decides as well: 2^64 is still an integer but shown as u128, a decimal beyond 128 bits becomes
  // a float, and a hexadecimal one beyond 128 bits stays a string, as does 1e400, which no double
  // can hold. Tags override style, so !!int "5" is an integer and !!str 5 a string.
  const Case cases[] = {
      {"v:", "unit value"},
      {"v: ~", "unit value"},
      {"v: null", "unit value"},
      {"v: Null", "unit value"},
      {"v: NULL", "unit value"},
      {"v: nUll", "string \"nUll\""},
      {"v: \"null\"", "string \"null\""},
      {"v: true", "boolean `true`"},
      {"v: True", "boolean `true`"},
      {"v: FALSE", "boolean `false`"},
      {"v: tRue", "string \"tRue\""},
      {"v: yes", "string \"yes\""},
      {"v: off", "string \"off\""},
      {"v: 'true'", "string \"true\""},
      {"v: 42", "integer `42`"},
      {"v: +5", "integer `5`"},
      {"v: -7", "integer `-7`"},
      {"v: -0", "integer `0`"},
      {"v: 0x10", "integer `16`"},
      {"v: 0xFF", "integer `255`"},
      {"v: 0o17", "integer `15`"},
      {"v: 0b101", "integer `5`"},
      {"v: -0x10", "integer `-16`"},
      {"v: 0x+1", "string \"0x+1\""},
      {"v: 0x", "string \"0x\""},
      {"v: 0X10", "string \"0X10\""},
      {"v: ++5", "string \"++5\""},
      {"v: 0123", "string \"0123\""},
      {"v: 00", "string \"00\""},
      {"v: 0", "integer `0`"},
      {"v: 18446744073709551615", "integer `18446744073709551615`"},
      {"v: 18446744073709551616", "integer `18446744073709551616` as u128"},
      {"v: -9223372036854775808", "integer `-9223372036854775808`"},
      {"v: -9223372036854775809", "integer `-9223372036854775809` as i128"},
      {"v: 0x1ffffffffffffffffffffffffffffffff", "string \"0x1ffffffffffffffffffffffffffffffff\""},
      {"v: 1000000000000000000000000000000000000000", "floating point `1000000000000000000000000000000000000000.0`"},
      {"v: 1.5", "floating point `1.5`"},
      {"v: .5", "floating point `0.5`"},
      {"v: 5.", "floating point `5.0`"},
      {"v: 1e3", "floating point `1000.0`"},
      {"v: -1.25e-3", "floating point `-0.00125`"},
      {"v: 1e400", "string \"1e400\""},
      {"v: 1e", "string \"1e\""},
      {"v: .inf", "floating point `inf`"},
      {"v: -.Inf", "floating point `-inf`"},
      {"v: .NaN", "floating point `NaN`"},
      {"v: inf", "string \"inf\""},
      {"v: nan", "string \"nan\""},
      {"v: \"5\"", "string \"5\""},
      {"v: !!str 5", "string \"5\""},
      {"v: !!int \"5\"", "integer `5`"},
      {"v: ! 5", "string \"5\""},
      {"v: \"a\\tb\\\"c\"", "string \"a\\tb\\\"c\""},
      {"v: [1]", "sequence"},
      {"v: {a: 1}", "map"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ok(c.text);
    const y::Node* v = value_of(doc, "v");
    // A fatal check, because describe takes a reference and the next line dereferences v.
    ASSERT_NE(v, nullptr) << c.text;
    EXPECT_EQ(y::describe(*v), c.described) << c.text;
  }
}

TEST(YamlResolve, NullEmptyAndQuotedEmptyStayDistinct) {
  // The four values differ in how they come to be null or not: nothing written, a plain ~, a
  // quoted empty text, and a null tag. The tag wins over the text x, so d is null although it has
  // content.
  auto doc = parse_ok("a:\nb: ~\nc: ''\nd: !!null x\n");
  EXPECT_TRUE(value_of(doc, "a")->is_empty_plain());
  EXPECT_TRUE(value_of(doc, "a")->is_null());
  EXPECT_FALSE(value_of(doc, "b")->is_empty_plain());
  EXPECT_TRUE(value_of(doc, "b")->is_null());
  EXPECT_FALSE(value_of(doc, "c")->is_empty_plain());
  EXPECT_FALSE(value_of(doc, "c")->is_null());
  EXPECT_EQ(value_of(doc, "c")->style, y::Style::SingleQuoted);
  EXPECT_TRUE(value_of(doc, "d")->is_null());
}

TEST(YamlParse, DocumentsAndMarkers) {
  // None of these texts starts a document, so parsing succeeds with a null root. Callers must be
  // ready for success without a node.
  for (const char* text : {"", "# only a comment\n\n# another\n", "\n\n"}) {
    auto doc = parse_ok(text);
    EXPECT_EQ(doc.root(), nullptr) << text;
  }
  // The marker alone does start a document, so there is a root: an empty plain scalar rather than
  // null.
  auto marker = parse_ok("---\n");
  ASSERT_NE(marker.root(), nullptr);
  EXPECT_TRUE(marker.root()->is_empty_plain());

  // The end marker closes the document without opening another, so this is still a single one.
  auto one = parse_ok("a: 1\n...\n");
  ASSERT_NE(one.root(), nullptr);

  // The last text has an unclosed bracket in its second document, yet gives the same message: a
  // second document is refused before its syntax matters.
  for (const char* text : {"a: 1\n---\nb: 2\n", "---\n---\n", "a: 1\n--- [\n"}) {
    auto d = y::parse(text);
    ASSERT_FALSE(d.has_value()) << text;
    // Comparing the whole rendering also proves that this error carries neither path nor position.
    EXPECT_EQ(d.error().render(), "deserializing from YAML containing more than one document is not supported");
  }
}

TEST(YamlParse, SyntaxErrorsNameLineAndColumn) {
  auto d = y::parse("a: 1\nb: [1, 2\n");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().render().find("at line 3 column 1"), std::string::npos) << d.error().render();

  auto tab = y::parse("a:\n\tb: 1\n");
  ASSERT_FALSE(tab);
  EXPECT_NE(tab.error().render().find("line 2 column"), std::string::npos) << tab.error().render();

  auto quote = y::parse("a: \"open\n");
  ASSERT_FALSE(quote);
  EXPECT_NE(quote.error().render().find(" at line "), std::string::npos) << quote.error().render();

  auto utf8 = y::parse("a: \xff\xfe\n");
  ASSERT_FALSE(utf8);
  // Encoding is a property of the whole text here, so this message names no position, unlike the
  // syntax errors above.
  EXPECT_EQ(utf8.error().render(), "stream did not contain valid UTF-8");
}

TEST(YamlParse, PositionsAreOneBased) {
  auto doc = parse_ok("top:\n  key:   value\n");
  const y::Node* top = value_of(doc, "top");
  ASSERT_TRUE(top && top->is_mapping());
  // A block mapping has the position of its first key, which sits behind two spaces, hence column
  // 3. The value starts at column 10, after key: and three spaces.
  EXPECT_EQ(top->mark, (y::Mark{2, 3}));
  EXPECT_EQ(top->entries[0].value->mark, (y::Mark{2, 10}));
  EXPECT_EQ(doc.root()->mark, (y::Mark{1, 1}));
}

TEST(YamlParse, AliasesShareTheAnchoredNode) {
  auto doc = parse_ok("base: &b {port: 7, list: [1, 2]}\ncopy: *b\nscalar: &s hello\nagain: *s\n");
  // Compares node addresses, not contents: the alias yields the very node that was anchored.
  // Readers may thus meet one node under several paths.
  EXPECT_EQ(value_of(doc, "base"), value_of(doc, "copy"));
  EXPECT_EQ(value_of(doc, "again")->text, "hello");

  auto unknown = y::parse("a: *nope\n");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().render(), "unknown anchor `nope` at line 1 column 4");

  // An alias can never reach one of its own ancestors, so the tree stays acyclic.
  auto cyclic = y::parse("a: &x [1, *x]\n");
  // While its own sequence is still open, x counts as an unknown anchor.
  ASSERT_FALSE(cyclic);
  EXPECT_NE(cyclic.error().message.find("unknown anchor"), std::string::npos);
}

TEST(YamlParse, NestingLimitCountsCollectionsAndAliases) {
  // The root mapping is the first level.
  EXPECT_TRUE(y::parse("a: " + nested(127)));
  // One level for the root mapping plus 128 sequences makes 129, one more than kMaxDepth; the 127
  // above give exactly 128.
  auto deep = y::parse("a: " + nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().mark.line, 1u);

  // Each piece is shallow; followed through the alias it is one level too deep.
  std::string via_alias = "a: &deep " + nested(127) + "\nb: [*deep]\n";
  auto r = y::parse(via_alias);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().mark, (y::Mark{2, 5}));
  // Without the extra sequence the total is 1 + 127 = 128, which is still allowed.
  EXPECT_TRUE(y::parse("a: &deep " + nested(127) + "\nb: *deep\n"));

  // Far deeper input is refused at the limit, without recursion or a huge allocation.
  auto huge = y::parse(std::string(200000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");

  std::string block;
  // Each round indents by two more spaces and opens another block mapping. With the innermost k: 1
  // that makes 131 levels, so the limit is shown to hold for block style as well as for brackets.
  for (int i = 0; i < 130; ++i) block += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
  block += std::string(260, ' ') + "k: 1\n";
  auto b = y::parse(block);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "recursion limit exceeded");
}

namespace {
// The order matters: read_record hands back a position in this array, so alpha is 0, beta 1 and
// gamma 2.
constexpr std::array<std::string_view, 3> kFields{"alpha", "beta", "gamma"};

// Records each callback as the field index and a path=text string, so tests can check order, index
// and path together.
struct Seen {
  std::vector<std::pair<std::size_t, std::string>> calls;
};

// Runs read_record with a fixed path and expected type, which is why the messages below start with
// sec and mention struct Sec whatever key was looked up.
std::expected<void, y::ReadError> walk(const y::Node* node, Seen& seen, y::UnknownKeys unknown = y::UnknownKeys::Skip) {
  return y::read_record(node, "sec", "struct Sec", kFields, unknown,
                        [&](std::size_t i, const y::Node& v, const std::string& path) -> std::expected<void, y::ReadError> {
                          // Sequences and mappings have no text, so for them nothing would follow
                          // the equals sign.
                          seen.calls.emplace_back(i, path + "=" + v.text);
                          return {};
                        });
}
}  // namespace

TEST(YamlRecord, EmptyValueAndAbsentAreEmptyRecordsButNullIsNot) {
  Seen seen;
  // A null node stands for an absent section and reads as a record without fields.
  EXPECT_TRUE(walk(nullptr, seen));
  auto doc = parse_ok("empty:\nnull: ~\nnull2: null\nquoted: ''\nseq: []\n");
  EXPECT_TRUE(walk(value_of(doc, "empty"), seen));
  EXPECT_TRUE(seen.calls.empty());
  struct Case {
    const char* key;
    const char* error;
  };
  // An explicit null is refused although describe calls it a unit value just like the accepted
  // empty value. The reader must therefore tell them apart by how they were written, not by what
  // they resolve to.
  const Case cases[] = {
      {"null", "sec: invalid type: unit value, expected struct Sec at line 2 column 7"},
      {"null2", "sec: invalid type: unit value, expected struct Sec at line 3 column 8"},
      {"quoted", "sec: invalid type: string \"\", expected struct Sec at line 4 column 9"},
      {"seq", "sec: invalid type: sequence, expected struct Sec at line 5 column 6"},
  };
  for (const Case& c : cases) {
    auto r = walk(value_of(doc, c.key), seen);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().render(), c.error);
  }
}

TEST(YamlRecord, KnownKeysInOrderUnknownSkippedDuplicatesRefused) {
  // The key other appears twice, but repeats count only for known names, so both are skipped.
  // ALPHA is unknown because matching is case-sensitive, while the quoted 'alpha' matches.
  auto doc = parse_ok(
      "sec:\n  beta: 2\n  other: {deep: [1, 2]}\n  other: again\n  ALPHA: x\n  'alpha': 1\n");
  Seen seen;
  ASSERT_TRUE(walk(value_of(doc, "sec"), seen));
  ASSERT_EQ(seen.calls.size(), 2u);
  // Calls follow the document, not the names array: beta with index 1 comes before alpha with
  // index 0.
  EXPECT_EQ(seen.calls[0], (std::pair<std::size_t, std::string>{1, "sec.beta=2"}));
  EXPECT_EQ(seen.calls[1], (std::pair<std::size_t, std::string>{0, "sec.alpha=1"}));

  auto dup = parse_ok("sec:\n  gamma: 1\n  beta: 2\n  gamma: 3\n");
  Seen s2;
  auto r = walk(value_of(dup, "sec"), s2);
  ASSERT_FALSE(r);
  // The position is that of the mapping holding the repeated key.
  EXPECT_EQ(r.error().render(), "sec: duplicate field `gamma` at line 2 column 3");
  // gamma and beta were already delivered when the second gamma was met. A callback's effects are
  // not undone by a later error, so a partly filled result must be dropped on failure.
  EXPECT_EQ(s2.calls.size(), 2u);

  auto refused = parse_ok("sec: {alpha: 1, zeta: 2}\n");
  Seen s3;
  auto u = walk(value_of(refused, "sec"), s3, y::UnknownKeys::Refuse);
  ASSERT_FALSE(u);
  // An unknown field is reported at its key, column 17 for zeta, whereas the duplicate above is
  // reported at the mapping.
  EXPECT_EQ(u.error().render(),
            "sec: unknown field `zeta`, expected one of `alpha`, `beta`, `gamma` at line 1 column 17");

  auto complex_key = parse_ok("sec: {[a]: 1}\n");
  Seen s4;
  // Refused even in Skip mode: a key that is not a scalar has no name to compare, so it is an
  // error and not an unknown key.
  auto k = walk(value_of(complex_key, "sec"), s4);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message, "invalid type: sequence, expected field identifier");
}

TEST(YamlRecord, ErrorsInsideAFieldStopTheWalk) {
  auto doc = parse_ok("sec: {alpha: 1, beta: 2}\n");
  int calls = 0;
  auto r = y::read_record(value_of(doc, "sec"), "sec", "struct Sec", kFields, y::UnknownKeys::Skip,
                          [&](std::size_t, const y::Node& v, const std::string& p) -> std::expected<void, y::ReadError> {
                            ++calls;
                            return std::unexpected(y::invalid_type(v, p, "nothing"));
                          });
  ASSERT_FALSE(r);
  // beta is never visited, because the error returned for alpha ends the walk at once and is
  // passed on unchanged.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().render(), "sec.alpha: invalid type: integer `1`, expected nothing at line 1 column 14");
}

TEST(YamlReaders, UnsignedWidthsTypesAndRanges) {
  struct Case {
    const char* value;
    std::uint64_t max;
    const char* type;
    std::optional<std::uint64_t> ok;
    const char* error;
  };
  // Two kinds of failure are kept apart. 256 for u8 is a proper unsigned integer outside the
  // range, so it is an invalid value. -1, 1.0, a quoted number and 2^64 are invalid types whatever
  // the maximum.
  const Case cases[] = {
      {"255", 255, "u8", 255, nullptr},
      {"256", 255, "u8", std::nullopt, "v: invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"+7", 255, "u8", 7, nullptr},
      {"0x1000", 0xffffffff, "u32", 4096, nullptr},
      {"0b11", 255, "u8", 3, nullptr},
      {"70000", 65535, "u16", std::nullopt, "v: invalid value: integer `70000`, expected u16 at line 1 column 4"},
      {"\"4096\"", 0xffffffff, "u32", std::nullopt, "v: invalid type: string \"4096\", expected u32 at line 1 column 4"},
      {"-1", UINT64_MAX, "u64", std::nullopt, "v: invalid type: integer `-1`, expected u64 at line 1 column 4"},
      {"1.0", UINT64_MAX, "u64", std::nullopt, "v: invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {"18446744073709551616", UINT64_MAX, "u64", std::nullopt,
       "v: invalid type: integer `18446744073709551616` as u128, expected u64 at line 1 column 4"},
      {"18446744073709551615", UINT64_MAX, "u64", UINT64_MAX, nullptr},
      {"~", 255, "u8", std::nullopt, "v: invalid type: unit value, expected u8 at line 1 column 4"},
      {"[1]", 255, "u8", std::nullopt, "v: invalid type: sequence, expected u8 at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ok(std::string("v: ") + c.value);
    auto r = y::read_unsigned(*value_of(doc, "v"), "v", c.max, c.type);
    if (c.ok) {
      // Prints the reader's own error when a case expected to succeed fails.
      ASSERT_TRUE(r) << c.value << ": " << r.error().render();
      EXPECT_EQ(*r, *c.ok) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().render(), c.error);
    }
  }
}

TEST(YamlReaders, BooleansTextsListsAndFloats) {
  auto doc = parse_ok(
      "t: TRUE\nyes: yes\nqt: \"true\"\nnum: 3\ntil: ~\nempty:\nseq: [a, 'b', 3]\nnested: [[a]]\n"
      "flow: []\nf: 2.5\ni: -4\nbad: x\n");
  EXPECT_EQ(y::read_bool(*value_of(doc, "t"), "t").value(), true);
  // Plain yes is an ordinary string under these rules, so a boolean must be spelled true or false.
  EXPECT_EQ(y::read_bool(*value_of(doc, "yes"), "yes").error().render(),
            "yes: invalid type: string \"yes\", expected a boolean at line 2 column 6");
  EXPECT_EQ(y::read_bool(*value_of(doc, "qt"), "qt").error().message,
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(y::read_bool(*value_of(doc, "empty"), "empty").error().message,
            "invalid type: unit value, expected a boolean");

  // Texts have no null form: a number or ~ reads as its text.
  EXPECT_EQ(y::read_string(*value_of(doc, "num"), "num").value(), "3");
  EXPECT_EQ(y::read_string(*value_of(doc, "til"), "til").value(), "~");
  EXPECT_EQ(y::read_string(*value_of(doc, "empty"), "empty").value(), "");
  EXPECT_EQ(y::read_string(*value_of(doc, "seq"), "seq").error().message,
            "invalid type: sequence, expected a string");
  // The same ~ that read_string returned as text is unset here: whether null has a meaning depends
  // on the reader chosen, not on the node.
  EXPECT_FALSE(y::read_optional_string(*value_of(doc, "til"), "til").value().has_value());
  EXPECT_FALSE(y::read_optional_string(*value_of(doc, "empty"), "empty").value().has_value());
  EXPECT_EQ(y::read_optional_string(*value_of(doc, "qt"), "qt").value(), "true");

  // The unquoted 3 resolves to an integer but is taken by its text, so it joins the list as a
  // string.
  EXPECT_EQ(y::read_string_list(*value_of(doc, "seq"), "seq").value(), (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_TRUE(y::read_string_list(*value_of(doc, "empty"), "empty").value().empty());
  EXPECT_TRUE(y::read_string_list(*value_of(doc, "flow"), "flow").value().empty());
  // An empty value counts as an empty list, but an explicit ~ does not.
  EXPECT_EQ(y::read_string_list(*value_of(doc, "til"), "til").error().message,
            "invalid type: unit value, expected a sequence");
  // The path gains the element's index, and the position is that of the inner bracket, column 10,
  // rather than the start of the list.
  EXPECT_EQ(y::read_string_list(*value_of(doc, "nested"), "nested").error().render(),
            "nested[0]: invalid type: sequence, expected a string at line 8 column 10");

  EXPECT_EQ(y::read_f64(*value_of(doc, "f"), "f").value(), 2.5);
  // An integer is accepted where a float is wanted, so -4 needs no decimal point.
  EXPECT_EQ(y::read_f64(*value_of(doc, "i"), "i").value(), -4.0);
  EXPECT_EQ(y::read_f64(*value_of(doc, "bad"), "bad").error().message,
            "invalid type: string \"x\", expected f64");
}

TEST(YamlReaders, VariantsByNameOrLocalTag) {
  constexpr std::array<std::string_view, 3> modes{"direct", "file", "memory"};
  struct Case {
    const char* value;
    std::optional<std::size_t> ok;
    const char* error;
  };
  // A local tag is looked up without its exclamation mark, so !memory finds index 2, but it must
  // not carry a value. !!str is a core tag and leaves the text to be compared. ~ is compared as
  // text too, hence an unknown variant instead of a null.
  const Case cases[] = {
      {"file", 1, nullptr},
      {"!memory", 2, nullptr},
      {"!memory x", std::nullopt, "invalid type: newtype variant, expected unit variant"},
      {"!!str direct", 0, nullptr},
      {"'memory'", 2, nullptr},
      {"Memory", std::nullopt, "unknown variant `Memory`, expected one of `direct`, `file`, `memory`"},
      {"!Direct", std::nullopt, "unknown variant `Direct`, expected one of `direct`, `file`, `memory`"},
      {"~", std::nullopt, "unknown variant `~`, expected one of `direct`, `file`, `memory`"},
      {"[direct]", std::nullopt, "invalid type: sequence, expected a YAML tag starting with '!'"},
      {"{direct: 1}", std::nullopt, "invalid type: map, expected a YAML tag starting with '!'"},
  };
  for (const Case& c : cases) {
    auto doc = parse_ok(std::string("v: ") + c.value);
    auto r = y::read_variant(*value_of(doc, "v"), "v", modes);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().render();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  constexpr std::array<std::string_view, 1> single{"vllm"};
  auto doc = parse_ok("v: sglang");
  // With a single candidate the message drops the words one of.
  EXPECT_EQ(y::read_variant(*value_of(doc, "v"), "v", single).error().message,
            "unknown variant `sglang`, expected `vllm`");
}

TEST(YamlText, PlainDecimalsQuotingAndTrimming) {
  struct Case {
    double v;
    const char* text;
  };
  // Unlike the float form in type errors, where 5. is shown as 5.0, whole numbers here have no
  // fraction. Negative zero keeps its sign.
  const Case cases[] = {{2592000, "2592000"}, {0, "0"},       {-1, "-1"},          {0.5, "0.5"},
                        {4e-10, "0.0000000004"}, {1e20, "100000000000000000000"}, {0.1, "0.1"},
                        {123.456, "123.456"}, {-0.0, "-0"},    {1.0 / 0.0, "inf"},  {-1.0 / 0.0, "-inf"},
                        {0.0 / 0.0, "NaN"},   {0.25, "0.25"}};
  for (const Case& c : cases) EXPECT_EQ(y::format_plain_decimal(c.v), c.text);
  // The smallest subnormal still prints every digit, with no exponent.
  EXPECT_EQ(y::format_plain_decimal(5e-324), "0." + std::string(323, '0') + "5");

  EXPECT_EQ(y::debug_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
  // Outer spaces survive quoting, so a stray blank in a setting stays visible in its message.
  EXPECT_EQ(y::debug_quote(" 70000 "), "\" 70000 \"");
  EXPECT_EQ(y::trim(" \t 106 \n"), "106");
  // Both ends are white space outside ASCII, two bytes long on the left and three on the right, so
  // trimming must remove whole characters and not single bytes.
  EXPECT_EQ(y::trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(y::trim("   "), "");
  EXPECT_TRUE(y::is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(y::is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(y::is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(y::is_valid_utf8("\xE2\x82"));        // truncated
}

TEST(YamlText, ErrorRenderingLeavesOutWhatIsUnknown) {
  EXPECT_EQ((y::ReadError{"a.b", "bad", {3, 4}}).render(), "a.b: bad at line 3 column 4");
  EXPECT_EQ((y::ReadError{"", "bad", {3, 4}}).render(), "bad at line 3 column 4");
  EXPECT_EQ((y::ReadError{"a", "bad", {}}).render(), "a: bad");
  // An empty parent adds no leading dot, so top-level keys keep their bare names.
  EXPECT_EQ(y::join_path("", "network"), "network");
  EXPECT_EQ(y::join_path("network", "throttle"), "network.throttle");
  EXPECT_EQ(y::index_path("storage.drives", 2), "storage.drives[2]");
}
