// Reading the configuration file: syntax, shapes, types and written forms only. Ranges and
// combinations are validate()'s business.
#include "server/src/config/config.hpp"

#include "common/src/yaml_writer.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <type_traits>

namespace vantu::config {

namespace y = vantu::yaml;
using y::Node;
using y::ReadError;

namespace {

template <class T>
using Read = std::expected<T, ReadError>;
using Step = std::expected<void, ReadError>;

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The longest leading run of digits and full stops, read as a decimal number ("1.", ".5" and
// "12" read; "", "." and "1.2.3" do not). A run too long for a double reads as infinity.
std::optional<double> leading_number(std::string_view text, std::size_t& consumed) {
  std::size_t i = 0, dots = 0, digits = 0;
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) {
    if (text[i] == '.') {
      ++dots;
    } else {
      ++digits;
    }
    ++i;
  }
  consumed = i;
  if (digits == 0 || dots > 1) return std::nullopt;
  std::string run(text.substr(0, i));
  return strtod_l(run.c_str(), nullptr, c_locale());
}

std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading white space only, as the size grammar wants ("4 MiB " keeps its trailing blank).
std::string_view trim_start(std::string_view s) {
  std::string_view t = y::trim(s);
  if (t.empty()) return t;
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

Read<SocketAddress> read_socket_address(const Node& node, const std::string& path) {
  if (!node.is_scalar()) return std::unexpected(y::invalid_type(node, path, "socket address"));
  auto addr = SocketAddress::parse(node.text);
  if (!addr) return std::unexpected(y::error_at(&node, path, "invalid socket address syntax"));
  return *addr;
}

Read<std::optional<std::uint64_t>> read_optional_size(const Node& node, const std::string& path) {
  if (node.is_null()) return std::optional<std::uint64_t>();
  auto v = deserialize_size(&node, path);
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint64_t>(*v);
}

template <class T>
Step assign(T& out, Read<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

template <class T>
Step assign_uint(T& out, const Node& node, const std::string& path, std::string_view type_name) {
  auto r = y::read_unsigned(node, path, std::numeric_limits<T>::max(), type_name);
  if (!r) return std::unexpected(std::move(r.error()));
  out = static_cast<T>(*r);
  return {};
}

Step assign_optional_path(std::optional<std::filesystem::path>& out, const Node& node, const std::string& path) {
  auto r = y::read_optional_string(node, path, "path string");
  if (!r) return std::unexpected(std::move(r.error()));
  if (*r) {
    out = std::filesystem::path(**r);
  } else {
    out.reset();
  }
  return {};
}

// "usize" names the unsigned size type in messages of the platform-sized keys.
constexpr std::string_view kUsize = "usize";

Step read_throttle(const Node& node, const std::string& path, ThrottleConfig& out) {
  static constexpr std::array<std::string_view, 3> names{"enabled", "bits_per_sec", "burst_window_ms"};
  return y::read_record(&node, path, "struct ThrottleConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: return assign(out.enabled, y::read_bool(v, p));
                            case 1: return assign(out.bits_per_sec, deserialize_bits_per_sec(&v, p));
                            default: return assign_uint(out.burst_window_ms, v, p, "u64");
                          }
                        });
}

Step read_network(const Node& node, const std::string& path, NetworkConfig& out) {
  static constexpr std::array<std::string_view, 6> names{"auth_key", "address", "node_id",
                                                         "tls_cert", "tls_key", "throttle"};
  return y::read_record(&node, path, "struct NetworkConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: return assign(out.auth_key, y::read_optional_string(v, p));
                            case 1: return assign(out.address, read_socket_address(v, p));
                            case 2: return assign(out.node_id, y::read_optional_string(v, p));
                            case 3: return assign_optional_path(out.tls_cert, v, p);
                            case 4: return assign_optional_path(out.tls_key, v, p);
                            default: return read_throttle(v, p, out.throttle);
                          }
                        });
}

Step read_memory(const Node& node, const std::string& path, MemoryConfig& out) {
  static constexpr std::array<std::string_view, 2> names{"block_size", "max_size"};
  return y::read_record(&node, path, "struct MemoryConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          return assign(i == 0 ? out.block_size : out.max_size, deserialize_size(&v, p));
                        });
}

Step read_logging(const Node& node, const std::string& path, LoggingConfig& out) {
  static constexpr std::array<std::string_view, 2> names{"level", "format"};
  return y::read_record(&node, path, "struct LoggingConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          return assign(i == 0 ? out.level : out.format, y::read_string(v, p));
                        });
}

Step read_crypto(const Node& node, const std::string& path, CryptoConfig& out) {
  static constexpr std::array<std::string_view, 3> names{"enabled", "master_key_hex", "doca_device"};
  return y::read_record(&node, path, "struct CryptoConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: return assign(out.enabled, y::read_bool(v, p));
                            case 1: return assign(out.master_key_hex, y::read_optional_string(v, p));
                            default: return assign(out.doca_device, y::read_optional_string(v, p));
                          }
                        });
}

Step read_eviction(const Node& node, const std::string& path, EvictionConfig& out) {
  static constexpr std::array<std::string_view, 3> names{"enabled", "high_watermark", "low_watermark"};
  return y::read_record(&node, path, "struct EvictionConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: return assign(out.enabled, y::read_bool(v, p));
                            case 1: return assign_uint(out.high_watermark, v, p, "u8");
                            default: return assign_uint(out.low_watermark, v, p, "u8");
                          }
                        });
}

Read<DriveSpec> read_drive(const Node& node, const std::string& path) {
  static constexpr std::array<std::string_view, 2> names{"media", "max_size"};
  DriveSpec out;
  bool have_media = false;
  auto r = y::read_record(&node, path, "struct DriveSpec", names, y::UnknownKeys::Skip,
                          [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                            if (i == 1) return assign(out.max_size, read_optional_size(v, p));
                            auto media = y::read_string(v, p, "path string");
                            if (!media) return std::unexpected(std::move(media.error()));
                            out.media = std::filesystem::path(*media);
                            have_media = true;
                            return {};
                          });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!have_media) return std::unexpected(y::missing_field(&node, path, "media"));
  return out;
}

Step read_drives(const Node& node, const std::string& path, std::vector<DriveSpec>& out) {
  auto items = y::read_sequence(node, path);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<DriveSpec> drives;
  drives.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto d = read_drive(*(*items)[i], y::index_path(path, i));
    if (!d) return std::unexpected(std::move(d.error()));
    drives.push_back(std::move(*d));
  }
  out = std::move(drives);
  return {};
}

Step read_storage(const Node& node, const std::string& path, StorageConfig& out) {
  static constexpr std::array<std::string_view, 8> names{"mode",           "block_size",   "drives",
                                                         "max_size",       "flap_threshold", "sync_journal",
                                                         "verify_on_read", "eviction"};
  static constexpr std::array<std::string_view, 3> modes{"direct", "file", "memory"};
  return y::read_record(&node, path, "struct StorageConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: {
                              auto m = y::read_variant(v, p, modes);
                              if (!m) return std::unexpected(std::move(m.error()));
                              out.mode = static_cast<StorageMode>(*m);
                              return {};
                            }
                            case 1: return assign(out.block_size, deserialize_size(&v, p));
                            case 2: return read_drives(v, p, out.drives);
                            case 3: return assign(out.max_size, read_optional_size(v, p));
                            case 4: return assign_uint(out.flap_threshold, v, p, "u8");
                            case 5: return assign(out.sync_journal, y::read_bool(v, p));
                            case 6: return assign(out.verify_on_read, y::read_bool(v, p));
                            default: return read_eviction(v, p, out.eviction);
                          }
                        });
}

Step read_rdma(const Node& node, const std::string& path, RdmaConfig& out) {
  static constexpr std::array<std::string_view, 16> names{
      "devices", "device",  "port",     "gid_index", "traffic_class",      "service_level",
      "pkey_index", "mtu",  "cq_depth", "timeout",   "retry_count",        "num_dcis",
      "dc_key",  "num_worker_threads",  "num_responder_threads",          "max_inflight_reads"};
  return y::read_record(&node, path, "struct RdmaConfig", names, y::UnknownKeys::Skip,
                        [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                          switch (i) {
                            case 0: return assign(out.devices, y::read_string_list(v, p));
                            case 1: return assign(out.device, y::read_optional_string(v, p));
                            case 2: return assign_uint(out.port, v, p, "u8");
                            case 3: return assign_uint(out.gid_index, v, p, "u8");
                            case 4: return assign_uint(out.traffic_class, v, p, "u8");
                            case 5: return assign_uint(out.service_level, v, p, "u8");
                            case 6: return assign_uint(out.pkey_index, v, p, "u16");
                            case 7: return assign_uint(out.mtu, v, p, "u32");
                            case 8: return assign_uint(out.cq_depth, v, p, kUsize);
                            case 9: return assign_uint(out.timeout, v, p, "u8");
                            case 10: return assign_uint(out.retry_count, v, p, "u8");
                            case 11: return assign_uint(out.num_dcis, v, p, kUsize);
                            case 12: return assign_uint(out.dc_key, v, p, "u64");
                            case 13: return assign_uint(out.num_worker_threads, v, p, kUsize);
                            case 14: return assign_uint(out.num_responder_threads, v, p, kUsize);
                            default: return assign_uint(out.max_inflight_reads, v, p, kUsize);
                          }
                        });
}

}  // namespace

std::string_view to_string(StorageMode mode) {
  switch (mode) {
    case StorageMode::Direct: return "direct";
    case StorageMode::File: return "file";
    case StorageMode::Memory: return "memory";
  }
  return "direct";
}

std::expected<std::uint64_t, std::string> parse_size_text(std::string_view text) {
  // A whole unsigned decimal is a byte count.
  {
    std::string_view d = text;
    if (d.starts_with('+')) d.remove_prefix(1);
    if (!d.empty() && std::all_of(d.begin(), d.end(), is_digit)) {
      std::uint64_t v = 0;
      bool overflow = false;
      for (char c : d) {
        unsigned digit = static_cast<unsigned>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
          break;
        }
        v = v * 10 + digit;
      }
      if (!overflow) return v;
    }
  }
  std::size_t consumed = 0;
  auto number = leading_number(text, consumed);
  if (!number) return std::unexpected(fmt::format("no number in size {}", text));
  std::string unit = ascii_lower(trim_start(text.substr(consumed)));
  struct U {
    std::string_view name;
    double factor;
  };
  static constexpr std::array<U, 21> units{{
      {"b", 1},           {"k", 1e3},          {"kb", 1e3},         {"m", 1e6},         {"mb", 1e6},
      {"g", 1e9},         {"gb", 1e9},         {"t", 1e12},         {"tb", 1e12},       {"p", 1e15},
      {"pb", 1e15},       {"ki", 1024.0},      {"kib", 1024.0},     {"mi", 1048576.0},  {"mib", 1048576.0},
      {"gi", 1073741824.0}, {"gib", 1073741824.0}, {"ti", 1099511627776.0}, {"tib", 1099511627776.0},
      {"pi", 1125899906842624.0}, {"pib", 1125899906842624.0},
  }};
  for (const U& u : units) {
    if (u.name == unit) return saturating_u64(*number * u.factor);
  }
  return std::unexpected(fmt::format("unknown size unit {}", unit));
}

std::expected<std::uint64_t, std::string> parse_bit_rate_text(std::string_view written) {
  std::string_view t = y::trim(written);
  std::size_t consumed = 0;
  auto number = leading_number(t, consumed);
  if (!number) {
    return std::unexpected(fmt::format("invalid bit rate {}: expected a number like \"200 Gbps\"", written));
  }
  std::string unit_raw = ascii_lower(y::trim(t.substr(consumed)));
  std::string_view unit = unit_raw;
  while (unit.ends_with("ps")) unit.remove_suffix(2);
  while (unit.ends_with("it")) unit.remove_suffix(2);
  double mult;
  if (unit.empty() || unit == "b") {
    mult = 1;
  } else if (unit == "k" || unit == "kb") {
    mult = 1e3;
  } else if (unit == "m" || unit == "mb") {
    mult = 1e6;
  } else if (unit == "g" || unit == "gb") {
    mult = 1e9;
  } else if (unit == "t" || unit == "tb") {
    mult = 1e12;
  } else {
    return std::unexpected(fmt::format(
        "invalid bit-rate unit {} in {}: use bps, Kbps, Mbps, Gbps or Tbps (bits per second, not bytes)", unit_raw,
        written));
  }
  double rate = *number * mult;
  if (!std::isfinite(rate) || rate < 0) return std::unexpected(fmt::format("invalid bit rate {}", written));
  if (rate > 1e15) {
    return std::unexpected(fmt::format(
        "bit rate {} exceeds the 1000 Tbps maximum; check the unit (this field is bits per second, not bytes)",
        written));
  }
  return static_cast<std::uint64_t>(rate);
}

namespace {
// Every refused size says what a size may look like.
ReadError with_size_forms(ReadError e) {
  e.hint =
      "a size is a whole number of bytes (4096) or a number and a unit: B, KB, MB, GB, TB, PB (powers of 1000) or "
      "KiB, MiB, GiB, TiB, PiB (powers of 1024), in any case, such as 4 GiB or 1.5 TB";
  return e;
}
}  // namespace

std::expected<std::uint64_t, ReadError> deserialize_size(const Node* node, std::string_view path) {
  if (!node)
    return std::unexpected(
        with_size_forms(y::error_at(nullptr, path, "invalid type: unit value, expected an integer or string")));
  constexpr std::string_view expected = "an integer or string";
  if (!node->is_scalar()) return std::unexpected(with_size_forms(y::invalid_type(*node, path, expected)));
  y::Resolved r = node->resolve();
  switch (r.type) {
    case y::Resolved::Type::Int:
      if (r.is_u64()) return r.u64();
      if (r.negative && !r.wide) {
        ReadError e = with_size_forms(y::invalid_value(*node, path, y::describe(*node), "integer overflow"));
        e.hint = "a size cannot be negative\n" + e.hint;
        return std::unexpected(std::move(e));
      }
      return std::unexpected(with_size_forms(y::invalid_type(*node, path, expected)));
    case y::Resolved::Type::Str: {
      auto v = parse_size_text(node->text);
      if (!v)
        return std::unexpected(with_size_forms(y::invalid_value(*node, path, y::describe(*node), "parsable string")));
      return *v;
    }
    default: return std::unexpected(with_size_forms(y::invalid_type(*node, path, expected)));
  }
}

std::expected<std::optional<std::uint64_t>, ReadError> deserialize_bits_per_sec(const Node* node,
                                                                                 std::string_view path) {
  if (!node || node->is_null()) return std::optional<std::uint64_t>();
  if (node->is_scalar()) {
    y::Resolved r = node->resolve();
    if (r.is_u64()) return std::optional<std::uint64_t>(r.u64());
    if (r.type == y::Resolved::Type::Str) {
      auto v = parse_bit_rate_text(node->text);
      if (!v) return std::unexpected(y::error_at(node, path, std::move(v.error())));
      return std::optional<std::uint64_t>(*v);
    }
  }
  return std::unexpected(y::error_at(node, path, "data did not match any variant of untagged enum Repr"));
}

std::expected<Config, ReadError> Config::deserialize(std::string_view text) {
  auto doc = y::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  Config config;
  static constexpr std::array<std::string_view, 6> names{"network", "memory", "rdma", "storage", "logging", "crypto"};
  auto r = y::read_record(doc->root(), "", "struct Config", names, y::UnknownKeys::Skip,
                          [&](std::size_t i, const Node& v, const std::string& p) -> Step {
                            switch (i) {
                              case 0: return read_network(v, p, config.network);
                              case 1: return read_memory(v, p, config.memory);
                              case 2: return read_rdma(v, p, config.rdma);
                              case 3: return read_storage(v, p, config.storage);
                              case 4: return read_logging(v, p, config.logging);
                              default: return read_crypto(v, p, config.crypto);
                            }
                          });
  if (!r) return std::unexpected(std::move(r.error()));
  return config;
}

namespace {
template <class T>
y::Value optional_value(const std::optional<T>& v) {
  if (!v) return y::Value();
  if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return y::Value(v->string());
  } else {
    return y::Value(*v);
  }
}
}  // namespace

std::string Config::to_yaml() const {
  y::Value root = y::Value::map();

  y::Value& net = root.set("network", y::Value::map());
  net.set("auth_key", optional_value(network.auth_key));
  net.set("address", network.address.to_string());
  net.set("node_id", optional_value(network.node_id));
  net.set("tls_cert", optional_value(network.tls_cert));
  net.set("tls_key", optional_value(network.tls_key));
  y::Value& th = net.set("throttle", y::Value::map());
  th.set("enabled", network.throttle.enabled);
  th.set("bits_per_sec", optional_value(network.throttle.bits_per_sec));
  th.set("burst_window_ms", network.throttle.burst_window_ms);

  y::Value& mem = root.set("memory", y::Value::map());
  mem.set("block_size", memory.block_size);
  mem.set("max_size", memory.max_size);

  y::Value& r = root.set("rdma", y::Value::map());
  y::Value& devices = r.set("devices", y::Value::seq());
  for (const auto& d : rdma.devices) devices.push(d);
  r.set("port", unsigned{rdma.port});
  r.set("gid_index", unsigned{rdma.gid_index});
  r.set("traffic_class", unsigned{rdma.traffic_class});
  r.set("service_level", unsigned{rdma.service_level});
  r.set("pkey_index", unsigned{rdma.pkey_index});
  r.set("mtu", unsigned{rdma.mtu});
  r.set("cq_depth", rdma.cq_depth);
  r.set("timeout", unsigned{rdma.timeout});
  r.set("retry_count", unsigned{rdma.retry_count});
  r.set("num_dcis", rdma.num_dcis);
  r.set("dc_key", rdma.dc_key);
  r.set("num_worker_threads", rdma.num_worker_threads);
  r.set("num_responder_threads", rdma.num_responder_threads);
  r.set("max_inflight_reads", rdma.max_inflight_reads);

  y::Value& st = root.set("storage", y::Value::map());
  st.set("mode", std::string(to_string(storage.mode)));
  st.set("block_size", storage.block_size);
  y::Value& drives = st.set("drives", y::Value::seq());
  for (const auto& d : storage.drives) {
    y::Value& e = drives.push(y::Value::map());
    e.set("media", d.media.string());
    e.set("max_size", optional_value(d.max_size));
  }
  st.set("max_size", optional_value(storage.max_size));
  st.set("flap_threshold", unsigned{storage.flap_threshold});
  st.set("sync_journal", storage.sync_journal);
  st.set("verify_on_read", storage.verify_on_read);
  y::Value& ev = st.set("eviction", y::Value::map());
  ev.set("enabled", storage.eviction.enabled);
  ev.set("high_watermark", unsigned{storage.eviction.high_watermark});
  ev.set("low_watermark", unsigned{storage.eviction.low_watermark});

  y::Value& lg = root.set("logging", y::Value::map());
  lg.set("level", logging.level);
  lg.set("format", logging.format);

  y::Value& cr = root.set("crypto", y::Value::map());
  cr.set("enabled", crypto.enabled);
  cr.set("master_key_hex", optional_value(crypto.master_key_hex));
  cr.set("doca_device", optional_value(crypto.doca_device));

  return y::emit(root);
}

vantu::Result<Config> load_text(std::string_view text) {
  y::SkippedKeys skipped;
  auto c = Config::deserialize(text);
  if (!c) return vantu::fail(vantu::Error(c.error().render()).context("failed to parse YAML config"));
  if (auto w = skipped_keys_warning(skipped.paths()); !w.empty()) c->warnings.push_back(std::move(w));
  return std::move(*c);
}

std::string skipped_keys_warning(const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::string list;
  for (const auto& p : paths) list += fmt::format("{}{}", list.empty() ? "" : ", ", p);
  return fmt::format(
      "configuration keys skipped because this version does not know them (a misspelling, or a key of another "
      "version; the settings they meant keep their defaults): {}",
      list);
}

vantu::Result<Config> load_file(const std::filesystem::path& path) {
  // A configuration file is a few kilobytes; anything this large is not one.
  constexpr std::size_t kMaxFileSize = 64 * MiB;
  const std::string context = fmt::format("failed to read config file: {}", path.string());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT) return vantu::fail(vantu::Error::os(e, context));
    // A missing file is most often a start without --config: say where the path came from.
    const std::string hint =
        path == kDefaultConfigPath
            ? "vantu start reads this file when --config names no other: pass yours with `vantu start --config FILE` "
              "(`vantu setup` prints one for raw drives; examples/dev.yaml in the source tree runs a memory-only "
              "server on loopback)"
            : "no file at the path --config names: check the path";
    return vantu::fail(vantu::Error::os(e, context + "\n" + hint));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vantu::fail(vantu::Error::os(errno, context));
    }
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      return vantu::fail(vantu::Error("file is larger than 64 MiB").context(context));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!y::is_valid_utf8(text)) return vantu::fail(vantu::Error("stream did not contain valid UTF-8").context(context));
  return load_text(text);
}

}  // namespace vantu::config
