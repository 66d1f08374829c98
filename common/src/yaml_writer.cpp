/*
 * Builds a tree of values and turns it into block-style YAML text. set and push grow the tree and
 * return a reference to the stored child, so nested content is filled in place. emit walks the
 * finished tree: emit_block picks emit_map or emit_seq, and these call it again for children that
 * are not empty. Other values go on the current line through scalar_of. Keys and string values
 * both pass through scalar_text, which leaves a text plain only if plain_is_safe accepts it and
 * otherwise escapes it with double_quoted.
 */
#include "common/src/yaml_writer.hpp"

#include <fmt/format.h>

#include "common/src/yaml.hpp"

namespace vantu::yaml {

// Only Null turns into a mapping; any other non-mapping value makes std::get throw. Keys are not
// compared, so setting one twice writes it twice. The returned reference points into the vector
// and a later set on the same mapping may invalidate it, so fill a child before adding its next
// sibling.
Value& Value::set(std::string key, Value value) {
  if (std::holds_alternative<Null>(v_)) v_ = Map{};
  auto& m = std::get<Map>(v_);
  m.emplace_back(std::move(key), std::move(value));
  return m.back().second;
}

Value& Value::push(Value value) {
  if (std::holds_alternative<Null>(v_)) v_ = Seq{};
  auto& s = std::get<Seq>(v_);
  s.push_back(std::move(value));
  return s.back();
}

namespace {

bool is_yaml11_special(std::string_view t) {
  static constexpr std::string_view words[] = {"y",   "Y",   "yes", "Yes", "YES", "n",   "N",   "no",
                                               "No",  "NO",  "on",  "On",  "ON",  "off", "Off", "OFF",
                                               "=",   "<<"};
  for (auto w : words) {
    if (t == w) return true;
  }
  return false;
}

bool plain_is_safe(std::string_view t) {
  // A final colon would make the text look like a mapping key, and a reader drops spaces at the
  // edges of plain text.
  if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  static constexpr std::string_view leading = "-?:,[]{}#&*!|>'\"%@` ";
  if (leading.find(t.front()) != std::string_view::npos) return false;
  // A leading digit or signed digit may read as a number, date or sexagesimal value somewhere.
  char c0 = t.front();
  if ((c0 >= '0' && c0 <= '9') || c0 == '.' || c0 == '+') return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c >= 0x7f) return false;
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) return false;
  if (is_yaml11_special(t)) return false;
  // The reader's own resolver decides last: true and ~ pass all the checks above and are caught
  // here, because they do not resolve to a string.
  Node probe;
  probe.text = std::string(t);
  return probe.resolve().type == Resolved::Type::Str;
}

std::string double_quoted(std::string_view t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // Code points a reader takes as line breaks (NEL, LS, PS) or a byte-order mark.
    std::string_view rest = t.substr(i);
    // The loop's ++i already steps over one byte, so i moves by the sequence length less one: 1
    // for the two-byte NEL, 2 for the three-byte sequences.
    if (rest.starts_with("\xC2\x85")) {
      out += "\\N";
      i += 1;
    } else if (rest.starts_with("\xE2\x80\xA8")) {
      out += "\\L";
      i += 2;
    } else if (rest.starts_with("\xE2\x80\xA9")) {
      out += "\\P";
      i += 2;
    } else if (rest.starts_with("\xEF\xBB\xBF")) {
      out += "\\uFEFF";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

// Empty containers do not count as blocks, because block style has no lines to write for them;
// they become [] or {} on the current line.
bool is_block(const Value& v) {
  if (auto* m = std::get_if<Value::Map>(&v.variant())) return !m->empty();
  if (auto* s = std::get_if<Value::Seq>(&v.variant())) return !s->empty();
  return false;
}

std::string scalar_of(const Value& v) {
  struct Visit {
    std::string operator()(const Value::Null&) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::string& s) const { return scalar_text(s); }
    std::string operator()(const Value::Seq&) const { return "[]"; }
    std::string operator()(const Value::Map&) const { return "{}"; }
  };
  return std::visit(Visit{}, v.variant());
}

void emit_block(std::string& out, const Value& v, std::size_t indent);

void emit_map(std::string& out, const Value::Map& m, std::size_t indent) {
  for (const auto& [key, value] : m) {
    out.append(indent, ' ');
    out += scalar_text(key);
    out += ':';
    if (!is_block(value)) {
      out += ' ';
      out += scalar_of(value);
      out += '\n';
    } else if (std::holds_alternative<Value::Map>(value.variant())) {
      out += '\n';
      emit_block(out, value, indent + 2);
    } else {
      out += '\n';
      emit_block(out, value, indent);  // items at the key's indentation
    }
  }
}

void emit_seq(std::string& out, const Value::Seq& s, std::size_t indent) {
  for (const Value& item : s) {
    if (!is_block(item)) {
      out.append(indent, ' ');
      out += "- ";
      out += scalar_of(item);
      out += '\n';
      continue;
    }
    // The item's block at two more spaces, its first indentation replaced by the dash.
    std::string child;
    emit_block(child, item, indent + 2);
    // The child's first line starts with at least indent + 2 spaces, as wide as the indentation
    // plus the dash, so its other lines stay aligned. At indent 2, "    media: /d" becomes "  -
    // media: /d".
    child.replace(0, indent + 2, std::string(indent, ' ') + "- ");
    out += child;
  }
}

void emit_block(std::string& out, const Value& v, std::size_t indent) {
  if (auto* m = std::get_if<Value::Map>(&v.variant())) {
    emit_map(out, *m, indent);
  } else if (auto* s = std::get_if<Value::Seq>(&v.variant())) {
    emit_seq(out, *s, indent);
  }
}

}  // namespace

std::string scalar_text(std::string_view text) { return plain_is_safe(text) ? std::string(text) : double_quoted(text); }

std::string emit(const Value& root) {
  if (!is_block(root)) return scalar_of(root) + "\n";
  std::string out;
  emit_block(out, root, 0);
  return out;
}

}  // namespace vantu::yaml
