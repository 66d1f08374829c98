// A small block-style YAML writer for generated configuration files. Every text it writes reads
// back unchanged through the strict reader (and through YAML 1.1 readers): texts that would
// resolve to a number, boolean or null, or that hold characters with a meaning in YAML, are
// double-quoted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantu::yaml {

class Value {
 public:
  struct Null {};
  using Seq = std::vector<Value>;
  using Map = std::vector<std::pair<std::string, Value>>;  // insertion order is output order

  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) : v_(i) {}
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Seq s) : v_(std::move(s)) {}
  Value(Map m) : v_(std::move(m)) {}

  static Value map() { return Value(Map{}); }
  static Value seq() { return Value(Seq{}); }
  // Appends to a mapping (a Null value becomes an empty mapping first).
  Value& set(std::string key, Value value);
  // Appends to a sequence (a Null value becomes an empty sequence first).
  Value& push(Value value);

  const auto& variant() const { return v_; }

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, std::string, Seq, Map> v_;
};

// The text as it would be written: plain when that reads back as the same text, else quoted.
std::string scalar_text(std::string_view text);
// The whole document, ending with one line feed; no document markers.
std::string emit(const Value& root);

}  // namespace vantu::yaml
