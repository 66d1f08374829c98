/*
 * Checks the YAML writer by reading its output back through the project's own parser. The first
 * test writes single texts, checks whether each one was quoted, and expects the parsed value to be
 * the same string. The second builds a nested tree, compares the whole output with a literal and
 * parses it again to confirm the structure.
 */
#include "common/src/yaml_writer.hpp"

#include <gtest/gtest.h>

#include "common/src/yaml.hpp"

namespace y = vantu::yaml;

TEST(YamlWriter, TextsReadBackUnchanged) {
  struct Case {
    const char* text;
    bool plain;
  };
  const Case cases[] = {
      {"mlx5_0", true},
      {"/dev/nvme0n1", true},
      {"json", true},
      {"a b", true},
      {"abc123", true},
      {"0123", false},
      {"1234567890123456789012345678901234567890123456789012345678901234", false},
      {"12", false},
      {"1.5", false},
      {"0x10", false},
      {"+5", false},
      {"-5", false},
      {".5", false},
      {"1:20", false},
      {"2001-12-14", false},
      {"true", false},
      {"False", false},
      {"yes", false},
      {"off", false},
      {"~", false},
      {"null", false},
      {"", false},
      {" lead", false},
      {"trail ", false},
      {"a: b", false},
      {"a #b", false},
      {"key:", false},
      {"- x", false},
      {"[x]", false},
      {"{x}", false},
      {"a,b", false},
      {"*ref", false},
      {"&anchor", false},
      {"!tag", false},
      {"|", false},
      {"'q'", false},
      {"\"dq\"", false},
      {"%x", false},
      {"@x", false},
      {"`x", false},
      {"#c", false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"back\\slash", true},
      {"caf\xC3\xA9", false},
      {"nel\xC2\x85x", false},
      {"ls\xE2\x80\xA8x", false},
      {"ctl\x01x", false},
      {"<<", false},
      {"=", false},
  };
  for (const Case& c : cases) {
    std::string written = y::scalar_text(c.text);
    // Quoting adds at least two characters, so output equal to the input means the text was
    // written plain.
    EXPECT_EQ(written == c.text, c.plain) << c.text << " -> " << written;
    auto doc = y::parse("v: " + written + "\n");
    ASSERT_TRUE(doc) << written << ": " << doc.error().render();
    const y::Node* v = doc->root()->entries.at(0).value;
    EXPECT_EQ(v->text, c.text) << written;
    // The same text is not enough: a plain 12 could keep its characters and still resolve to a
    // number.
    EXPECT_EQ(v->resolve().type, y::Resolved::Type::Str) << written;
  }
}

TEST(YamlWriter, BlockLayout) {
  y::Value root = y::Value::map();
  // The reference points into root's vector, so everything under a is filled in before b is added
  // to root, which may move the entries.
  y::Value& a = root.set("a", y::Value::map());
  a.set("num", std::uint64_t{5});
  a.set("none", nullptr);
  a.set("flag", false);
  a.set("neg", -3);
  y::Value& list = a.set("list", y::Value::seq());
  list.push("x");
  // Used up before the next push on list, which may reallocate the sequence and leave item
  // dangling.
  y::Value& item = list.push(y::Value::map());
  item.set("media", "/d");
  item.set("max_size", nullptr);
  y::Value& inner = list.push(y::Value::seq());
  inner.push(1);
  inner.push(2);
  a.set("empty_list", y::Value::seq());
  a.set("empty_map", y::Value::map());
  root.set("b", "0.0.0.0:9900");
  const char* expected =
      "a:\n"
      "  num: 5\n"
      "  none: null\n"
      "  flag: false\n"
      "  neg: -3\n"
      "  list:\n"
      "  - x\n"
      "  - media: /d\n"
      "    max_size: null\n"
      "  - - 1\n"
      "    - 2\n"
      "  empty_list: []\n"
      "  empty_map: {}\n"
      "b: \"0.0.0.0:9900\"\n";
  std::string text = y::emit(root);
  EXPECT_EQ(text, expected);

  auto doc = y::parse(text);
  ASSERT_TRUE(doc) << doc.error().render();
  // Index 4 is list, the fifth key under a after num, none, flag and neg.
  const y::Node* la = doc->root()->entries[0].value->entries[4].value;
  ASSERT_TRUE(la->is_sequence());
  ASSERT_EQ(la->items.size(), 3u);
  EXPECT_TRUE(la->items[1]->is_mapping());
  EXPECT_TRUE(la->items[2]->is_sequence());
  // Roots without a block of their own, a scalar and an empty mapping, take the inline path in
  // emit.
  EXPECT_EQ(y::emit(y::Value("plain")), "plain\n");
  EXPECT_EQ(y::emit(y::Value::map()), "{}\n");
}
