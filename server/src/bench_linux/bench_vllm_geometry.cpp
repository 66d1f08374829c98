// The KV geometry of a modelled deployment: named profiles, the `--kv-geometry` grammar, a
// model's config.json, and one tensor-parallel rank's block size.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/src/yaml.hpp"
#include "server/src/bench_linux/bench_linux.hpp"
#include "server/src/bench_linux/bench_vllm.hpp"

namespace vantu::main_linux::bench_linux {

namespace {

using Kind = KvGeometry::Kind;
using json = nlohmann::json;

// An unsigned decimal with an optional leading '+', with the standard parser's error texts.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  std::size_t i = 0;
  if (s[0] == '+') {
    i = 1;
    if (s.size() == 1) return std::unexpected("invalid digit found in string");
  }
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (!overflow && (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return std::unexpected("number too large to fit in target type");
  return v;
}

std::optional<std::uint64_t> checked_mul(std::initializer_list<std::uint64_t> xs) {
  std::uint64_t r = 1;
  for (std::uint64_t x : xs)
    if (__builtin_mul_overflow(r, x, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> count_of(const json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool counts_as_attention(const std::string& s) {
  const bool attn = s.find("attention") != std::string::npos || s.find("attn") != std::string::npos;
  return attn && s.find("linear") == std::string::npos && s.find("kda") == std::string::npos;
}

std::optional<std::uint64_t> attention_entries(const json& section, const char* key) {
  auto it = section.find(key);
  if (it == section.end() || !it->is_array()) return std::nullopt;
  std::uint64_t n = 0;
  for (const auto& e : *it)
    if (e.is_string() && counts_as_attention(e.get<std::string>())) ++n;
  return n;
}

}  // namespace

std::string format_kv_profiles() {
  std::string out = "Named KV geometries (verify against your model's config.json):\n\n";
  for (const KvProfile& p : KV_PROFILES) {
    const KvGeometry& g = p.geometry;
    const std::string shape = g.kind == Kind::Mla ? fmt::format("MLA latent {}", g.latent_dim)
                                                  : fmt::format("GQA {} KV heads x {}", g.kv_heads, g.head_dim);
    out += fmt::format("  {:<22} {:>3} KV layers  {:<24} {} B/elem\n", p.name, g.layers, shape, g.bytes_per_element);
  }
  return out;
}

void print_kv_profiles() { out(format_kv_profiles()); }

bool is_config_path(std::string_view text) {
  return text.find('/') != std::string_view::npos || text.ends_with(".json");
}

vantu::Result<KvGeometry> parse_kv_geometry(std::string_view text) {
  std::optional<std::uint64_t> layers, dtype, kv_heads, head_dim, value_len, latent_dim;
  for (const std::string& piece : split_list(text)) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string::npos) return vantu::fail(fmt::format("--kv-geometry field '{}' is not key=value", piece));
    const std::string name(vantu::yaml::trim(std::string_view(piece).substr(0, eq)));
    const std::string value(vantu::yaml::trim(std::string_view(piece).substr(eq + 1)));
    std::optional<std::uint64_t>* field = nullptr;
    if (name == "layers")
      field = &layers;
    else if (name == "dtype")
      field = &dtype;
    else if (name == "kv_heads")
      field = &kv_heads;
    else if (name == "head_dim")
      field = &head_dim;
    else if (name == "value_len")
      field = &value_len;
    else if (name == "latent_dim")
      field = &latent_dim;
    else
      return vantu::fail(fmt::format("--kv-geometry has no field '{}'", name));
    auto v = parse_u64(value);
    if (!v) return vantu::fail(fmt::format("--kv-geometry {}: {}", name, v.error()));
    *field = *v;
  }
  KvGeometry g;
  if (value_len) {
    if (*value_len == 0) return vantu::fail("--kv-geometry value_len must be non-zero");
    if (layers || kv_heads || head_dim || latent_dim)
      return vantu::fail("--kv-geometry takes value_len= or a layer geometry, not both");
    g.kind = Kind::Given;
    g.value_len = *value_len;
    return g;
  }
  if (!layers) return vantu::fail("--kv-geometry needs layers=");
  if (!dtype) return vantu::fail("--kv-geometry needs dtype=");
  g.layers = *layers;
  g.bytes_per_element = *dtype;
  if (latent_dim) {
    if (*latent_dim == 0) return vantu::fail("--kv-geometry latent_dim must be non-zero");
    if (kv_heads || head_dim) return vantu::fail("--kv-geometry takes latent_dim= or kv_heads=/head_dim=, not both");
    g.kind = Kind::Mla;
    g.latent_dim = *latent_dim;
    return g;
  }
  g.kind = Kind::Gqa;
  if (*layers == 0) return vantu::fail("--kv-geometry layers must be non-zero");
  if (!kv_heads) return vantu::fail("--kv-geometry needs kv_heads=");
  if (*kv_heads == 0) return vantu::fail("--kv-geometry kv_heads must be non-zero");
  if (!head_dim) return vantu::fail("--kv-geometry needs head_dim=");
  if (*head_dim == 0) return vantu::fail("--kv-geometry head_dim must be non-zero");
  if (*dtype == 0) return vantu::fail("--kv-geometry dtype must be non-zero");
  g.kv_heads = *kv_heads;
  g.head_dim = *head_dim;
  return g;
}

constexpr std::size_t kMaxConfigBytes = 64u << 20;

vantu::Result<KvGeometry> read_config_json(const std::string& path) {
  // An ifstream opens a directory and then reads nothing from it; read(2) says what it is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vantu::fail(fmt::format("cannot read {}: {}", path, vantu::os_error_text(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return vantu::fail(fmt::format("cannot read {}: {}", path, vantu::os_error_text(err)));
    }
    if (n == 0) break;
    // A model's config.json is a few kilobytes; a path to a device or a pipe that never ends is
    // refused rather than read until memory runs out.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigBytes) {
      ::close(fd);
      return vantu::fail(fmt::format("cannot read {}: {}", path, vantu::os_error_text(EFBIG)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return vantu::fail(fmt::format("{} is not valid JSON: {}", path, e.what()));
  }
  const json* section = &root;
  if (root.is_object() && root.contains("text_config")) section = &root["text_config"];
  const json& m = *section;
  if (!m.is_object() || !count_of(m, "num_hidden_layers"))
    return vantu::fail(fmt::format("{} has no num_hidden_layers", path));
  KvGeometry g;

  g.bytes_per_element = 2;
  const json* dtype = nullptr;
  if (auto it = m.find("torch_dtype"); it != m.end())
    dtype = &*it;
  else if (auto jt = m.find("dtype"); jt != m.end())
    dtype = &*jt;
  if (dtype && dtype->is_string()) {
    const std::string d = dtype->get<std::string>();
    if (d == "f32" || d == "float32")
      g.bytes_per_element = 4;
    else if (d == "f16" || d == "bf16" || d == "half" || d == "float16" || d == "bfloat16")
      g.bytes_per_element = 2;
    else if (d == "fp8" || d == "int8" || d == "float8_e5m2" || d == "float8_e4m3fn")
      g.bytes_per_element = 1;
    else
      return vantu::fail(fmt::format("unrecognized dtype '{}'; pass --kv-geometry", d));
  }

  std::optional<std::uint64_t> layers;
  for (const char* key : {"full_attention_layer_ids", "full_attn_layer_ids"}) {
    if (layers) break;
    if (auto it = m.find(key); it != m.end() && it->is_array()) layers = it->size();
  }
  if (!layers) layers = attention_entries(m, "layers_block_type");
  if (!layers) layers = attention_entries(m, "layer_types");
  if (!layers) {
    if (auto it = m.find("hybrid_override_pattern"); it != m.end() && it->is_string()) {
      const std::string p = it->get<std::string>();
      layers = static_cast<std::uint64_t>(std::count(p.begin(), p.end(), '*'));
    }
  }
  if (!layers) layers = count_of(m, "num_hidden_layers");
  if (*layers == 0)
    return vantu::fail(fmt::format("{} declares no attention layers, so it caches no per-token KV", path));
  g.layers = *layers;

  if (auto rank = count_of(m, "kv_lora_rank")) {
    g.kind = Kind::Mla;
    const std::uint64_t rope = count_of(m, "qk_rope_head_dim").value_or(0);
    if (__builtin_add_overflow(*rank, rope, &g.latent_dim))
      return vantu::fail(fmt::format("{}: kv_lora_rank + qk_rope_head_dim is too large", path));
    return g;
  }
  g.kind = Kind::Gqa;
  const auto heads = count_of(m, "num_attention_heads");
  if (!heads) return vantu::fail(fmt::format("{} has no num_attention_heads", path));
  g.kv_heads = count_of(m, "num_key_value_heads").value_or(*heads);
  if (auto hd = count_of(m, "head_dim")) {
    g.head_dim = *hd;
  } else {
    const auto hidden = count_of(m, "hidden_size");
    if (!hidden || *heads == 0) return vantu::fail(fmt::format("{} has neither head_dim nor hidden_size", path));
    g.head_dim = *hidden / *heads;
  }
  return g;
}

vantu::Result<ResolvedGeometry> resolve_kv_geometry(const BenchArgs& a) {
  ResolvedGeometry r;
  if (a.kv_geometry) {
    auto g = parse_kv_geometry(*a.kv_geometry);
    if (!g) return std::unexpected(std::move(g.error()));
    r.geometry = *g;
    r.source = fmt::format("--kv-geometry {}", *a.kv_geometry);
  } else if (!a.kv_model) {
    return vantu::fail(
        "--vllm needs the KV block size: pass --kv-model (a profile name or config.json path) or --kv-geometry");
  } else if (is_config_path(*a.kv_model)) {
    auto g = read_config_json(*a.kv_model);
    if (!g) return std::unexpected(std::move(g.error()));
    r.geometry = *g;
    r.source = fmt::format("config.json at {}", *a.kv_model);
  } else {
    auto it =
        std::find_if(KV_PROFILES.begin(), KV_PROFILES.end(), [&](const KvProfile& p) { return p.name == *a.kv_model; });
    if (it == KV_PROFILES.end())
      return vantu::fail(fmt::format("unknown --kv-model '{}'; try --kv-model list", *a.kv_model));
    r.geometry = it->geometry;
    r.source = fmt::format("profile {}", *a.kv_model);
  }
  // Every per-token figure and the prefix table divide by the GPU block size, whatever the
  // source; a stated block is not divided by --tp.
  const KvGeometry& g = r.geometry;
  if (g.kind == Kind::Given) {
    if (a.gpu_block_size == 0) return vantu::fail("--tp and --gpu-block-size must be non-zero");
    r.block = g.value_len;
    return r;
  }
  if (a.tp == 0 || a.gpu_block_size == 0) return vantu::fail("--tp and --gpu-block-size must be non-zero");
  std::optional<std::uint64_t> elements;
  if (g.kind == Kind::Mla) {
    elements = g.latent_dim;
  } else {
    const std::uint64_t heads = std::max<std::uint64_t>(g.kv_heads, 1);
    const std::uint64_t per_rank = std::max<std::uint64_t>(heads / a.tp + (heads % a.tp != 0), 1);
    elements = checked_mul({2, per_rank, g.head_dim});
  }
  auto block = elements ? checked_mul({*elements, g.layers, a.gpu_block_size, g.bytes_per_element}) : std::nullopt;
  if (!block)
    return vantu::fail(fmt::format("KV geometry yields a block above 2^64 bytes ({} KV layers, {} B/elem)", g.layers,
                                   g.bytes_per_element));
  if (*block == 0)
    return vantu::fail(fmt::format(
        "KV geometry yields a zero-byte block ({} KV layers, {} B/elem): nothing would be transferred and the sweep "
        "would report throughput for payloads that never moved",
        g.layers, g.bytes_per_element));
  r.block = *block;
  return r;
}

vantu::Result<std::vector<std::uint64_t>> parse_count_list(std::string_view text, std::string_view option) {
  std::vector<std::uint64_t> out;
  for (const std::string& piece : split_list(text)) {
    auto v = parse_u64(piece);
    if (!v) return vantu::fail(fmt::format("invalid {} '{}': {}", option, text, v.error()));
    if (*v == 0) return vantu::fail(fmt::format("{} entries must be non-zero", option));
    out.push_back(*v);
  }
  return out;
}

}  // namespace vantu::main_linux::bench_linux
