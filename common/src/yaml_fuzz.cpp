// Arbitrary bytes through the reader: it must refuse or build a tree, never crash, and every
// scalar it keeps must survive a trip through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/src/yaml.hpp"
#include "common/src/yaml_writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vantu::yaml::parse(text);
  if (!doc || !doc->root()) return 0;
  // Iterative walk: the tree may be up to the nesting limit deep and shares aliased nodes.
  std::vector<const vantu::yaml::Node*> todo{doc->root()};
  std::size_t visited = 0;
  while (!todo.empty() && visited < 100000) {
    const vantu::yaml::Node* n = todo.back();
    todo.pop_back();
    ++visited;
    (void)vantu::yaml::describe(*n);
    if (n->is_scalar()) {
      std::string written = vantu::yaml::scalar_text(n->text);
      auto back = vantu::yaml::parse("v: " + written + "\n");
      if (!back || back->root()->entries.at(0).value->text != n->text) std::abort();
    }
    for (const auto* item : n->items) todo.push_back(item);
    for (const auto& e : n->entries) {
      todo.push_back(e.key);
      todo.push_back(e.value);
    }
  }
  return 0;
}
