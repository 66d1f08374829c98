/*
 * Builds the client's settings in three layers, each overriding the one before: built-in defaults,
 * the YAML file named by VANTU_CONFIG, then the VANTU_* environment variables. The file is first
 * parsed into a record of optional fields, so that a setting left out stays distinct from one that
 * was given, and is then applied onto the defaults. The layers must run in that order. A file that
 * cannot be read or parsed makes the whole resolution fail, while an environment number or
 * transport name that does not parse leaves the setting as it was.
 */
#include "client/src/engine/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "client/src/engine/logging.hpp"
#include "common/src/log.hpp"
#include "common/src/yaml.hpp"

namespace vantu_client::engine {

namespace {


// Indexed by the numeric value of TransportMode in both directions, so the order here and in
// kTransportDebug must follow the enum.
constexpr std::array<std::string_view, 4> kTransportNames{"auto", "rdma", "rdma-rc", "tcp"};
constexpr std::array<std::string_view, 4> kTransportDebug{"Auto", "Rdma", "RdmaRc", "Tcp"};

namespace y = vantu::yaml;

// Field names of the file, in the record's order.
constexpr std::array<std::string_view, 16> kFields{
    "servers",         "rdma_devices",    "bind_addresses", "cache_size_mb", "connect_timeout_ms", "gid_index",
    "pkey_index",      "traffic_class",   "service_level",  "mtu",           "num_connections",    "auth_key",
    "transport",       "max_batch_size",  "staging_size_mb", "staging_slot_mb"};

// A null clears the field, so it counts as not given. Otherwise the limit handed to the reader is
// the largest T, which makes the cast lossless: an 8-bit field takes 255 and turns 256 into an
// error.
template <class T>
std::expected<void, y::ReadError> read_opt_unsigned(const y::Node& v, const std::string& path, std::optional<T>& out,
                                                    std::string_view type_name) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = y::read_unsigned(v, path, std::numeric_limits<T>::max(), type_name);
  if (!r) return std::unexpected(r.error());
  out = static_cast<T>(*r);
  return {};
}

// The VANTU_* lists: split at every comma, each piece trimmed, empty pieces kept.
std::vector<std::string> split_trimmed(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    out.emplace_back(y::trim(piece));
    // Tested after the piece is added, so the text behind the last comma counts too: "a, b," gives
    // "a", "b" and "", and an empty text gives one empty piece.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::optional<std::string>> no_binds(std::size_t n) { return std::vector<std::optional<std::string>>(n); }

// Reads the whole file, which must be UTF-8 text.
vantu::Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vantu::fail(vantu::Error::os(errno));
  std::string text;
  std::array<char, 65536> buf;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      int e = errno;
      ::close(fd);
      return vantu::fail(vantu::Error::os(e));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character may be split between two reads.
  if (!y::is_valid_utf8(text)) return vantu::fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string_view transport_name(TransportMode mode) noexcept { return kTransportNames[static_cast<std::size_t>(mode)]; }
std::string_view transport_debug_name(TransportMode mode) noexcept {
  return kTransportDebug[static_cast<std::size_t>(mode)];
}
// Exact and case-sensitive match; resolve_with trims and lowercases its text first.
std::optional<TransportMode> transport_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kTransportNames.size(); ++i)
    if (kTransportNames[i] == name) return static_cast<TransportMode>(i);
  return std::nullopt;
}

// Accepts decimal digits with one optional leading plus sign. Empty text, a lone "+", spaces and
// values above `max` all give nullopt, never a partial number.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text, std::uint64_t max) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d <= max without overflowing. With max 255 and v 25, digit 5 gives (255 - 5)
    // / 10 = 25 and passes, while digit 6 gives 249 / 10 = 24 and is refused. `max` must be at
    // least 9 for the subtraction.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::expected<ConfigFile, std::string> ConfigFile::parse(std::string_view text) {
  auto doc = y::parse(text);
  if (!doc) return std::unexpected(doc.error().render());
  const y::Node* root = doc->root();
  // Any key written twice is refused, settings of later versions included.
  if (root && root->is_mapping()) {
    // Compares each scalar key with those before it. Unknown keys are skipped by read_record
    // below, so a repeat among them has to be found here.
    for (std::size_t i = 0; i < root->entries.size(); ++i) {
      const y::Node* k = root->entries[i].key;
      if (!k->is_scalar()) continue;
      for (std::size_t j = 0; j < i; ++j) {
        const y::Node* p = root->entries[j].key;
        if (p->is_scalar() && p->text == k->text) return std::unexpected(y::duplicate_field(*root, "", k->text).render());
      }
    }
  }
  ConfigFile f;
  auto r = y::read_record(
      root, "", "struct ConfigFile", kFields, y::UnknownKeys::Skip,
      [&](std::size_t i, const y::Node& v, const std::string& path) -> std::expected<void, y::ReadError> {
        // `i` is the field's position in kFields, so the case numbers and that array must change
        // together.
        switch (i) {
          case 0:
          case 1: {
            auto list = y::read_string_list(v, path);
            if (!list) return std::unexpected(list.error());
            (i == 0 ? f.servers : f.rdma_devices) = std::move(*list);
            return {};
          }
          case 2: {
            auto seq = y::read_sequence(v, path);
            if (!seq) return std::unexpected(seq.error());
            std::vector<std::optional<std::string>> out;
            for (std::size_t k = 0; k < seq->size(); ++k) {
              auto item = y::read_optional_string(*(*seq)[k], y::index_path(path, k));
              if (!item) return std::unexpected(item.error());
              out.push_back(std::move(*item));
            }
            f.bind_addresses = std::move(out);
            return {};
          }
          case 3: return read_opt_unsigned(v, path, f.cache_size_mb, "u64");
          case 4: return read_opt_unsigned(v, path, f.connect_timeout_ms, "u64");
          case 5: return read_opt_unsigned(v, path, f.gid_index, "u8");
          case 6: return read_opt_unsigned(v, path, f.pkey_index, "u16");
          case 7: return read_opt_unsigned(v, path, f.traffic_class, "u8");
          case 8: return read_opt_unsigned(v, path, f.service_level, "u8");
          case 9: return read_opt_unsigned(v, path, f.mtu, "u32");
          case 10: return read_opt_unsigned(v, path, f.num_connections, "u64");
          case 11: {
            auto s = y::read_optional_string(v, path);
            if (!s) return std::unexpected(s.error());
            f.auth_key = std::move(*s);
            return {};
          }
          case 12: {
            // Null leaves the transport not given, so the default survives.
            if (v.is_null()) return {};
            auto idx = y::read_variant(v, path, kTransportNames);
            if (!idx) return std::unexpected(idx.error());
            f.transport = static_cast<TransportMode>(*idx);
            return {};
          }
          case 13: return read_opt_unsigned(v, path, f.max_batch_size, "u64");
          case 14: return read_opt_unsigned(v, path, f.staging_size_mb, "u64");
          case 15: return read_opt_unsigned(v, path, f.staging_slot_mb, "u64");
        }
        return {};
      });
  if (!r) return std::unexpected(r.error().render());
  return f;
}

// Overwrites only settings the file gave, apart from the binds. An empty list counts as not given,
// and num_connections and max_batch_size are raised from 0 to 1; a staging size of 0 is kept and
// makes RDMA batch puts go key by key.
void ConfigFile::apply(PluginConfig& cfg) const {
  if (servers && !servers->empty()) cfg.servers = *servers;
  if (rdma_devices && !rdma_devices->empty()) cfg.rdma_devices = *rdma_devices;
  // Runs after the servers are set, because the fallback needs one empty bind per final server.
  if (bind_addresses && !bind_addresses->empty())
    cfg.bind_addresses = *bind_addresses;
  else
    cfg.bind_addresses = no_binds(cfg.servers.size());
  if (cache_size_mb) cfg.cache_size_mb = *cache_size_mb;
  if (connect_timeout_ms) cfg.connect_timeout_ms = *connect_timeout_ms;
  if (gid_index) cfg.gid_index = *gid_index;
  if (pkey_index) cfg.pkey_index = *pkey_index;
  if (traffic_class) cfg.traffic_class = *traffic_class;
  if (service_level) cfg.service_level = *service_level;
  if (mtu) cfg.mtu = *mtu;
  if (num_connections) cfg.num_connections = std::max<std::uint64_t>(*num_connections, 1);
  if (auth_key) cfg.auth_key = *auth_key;
  if (transport) cfg.transport = *transport;
  if (max_batch_size) cfg.max_batch_size = std::max<std::uint64_t>(*max_batch_size, 1);
  if (staging_size_mb) cfg.staging_size_mb = *staging_size_mb;
  if (staging_slot_mb) cfg.staging_slot_mb = *staging_slot_mb;
}

vantu::Result<PluginConfig> PluginConfig::resolve() {
  return resolve_with([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

// Takes the lookup as a parameter, so settings can be resolved from something other than the
// process environment.
vantu::Result<PluginConfig> PluginConfig::resolve_with(const EnvLookup& env_raw) {
  // A value that is not UTF-8 text counts as unset.
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto v = env_raw(name);
    if (v && !y::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  PluginConfig cfg = defaults();

  if (auto path = env("VANTU_CONFIG")) {
    auto text = read_text_file(*path);
    if (!text) return vantu::fail(std::move(text.error()).context(fmt::format("read VANTU_CONFIG file {}", *path)));
    auto file = ConfigFile::parse(*text);
    if (!file)
      return vantu::fail(vantu::Error(std::move(file.error())).context(fmt::format("parse VANTU_CONFIG file {}", *path)));
    file->apply(cfg);
  }

  if (auto v = env("VANTU_SERVERS")) {
    cfg.servers = split_trimmed(*v);
    // Binds are sized to the server list, so those from the file no longer fit the new one. This
    // has to come before VANTU_BIND_ADDRESSES is read, or it would wipe that value.
    cfg.bind_addresses = no_binds(cfg.servers.size());
  }
  if (auto v = env("VANTU_RDMA_DEVICES")) {
    cfg.rdma_devices = split_trimmed(*v);
  } else if (auto legacy = env("VANTU_RDMA_DEVICE")) {
    // The older variable names one device: its value is taken whole, neither split at commas nor
    // trimmed.
    cfg.rdma_devices = {*legacy};
    vantu::log::warn(kEngineLogTarget, "VANTU_RDMA_DEVICE is replaced by VANTU_RDMA_DEVICES; using it for now, rename the variable",
                     {{"device", *legacy}});
  }
  if (auto v = env("VANTU_BIND_ADDRESSES")) {
    std::vector<std::optional<std::string>> binds;
    for (auto& piece : split_trimmed(*v)) {
      // An empty piece keeps its place as no bind: "a,,b" gives a, none, b.
      if (piece.empty())
        binds.emplace_back(std::nullopt);
      else
        binds.emplace_back(std::move(piece));
    }
    cfg.bind_addresses = std::move(binds);
  }

  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  // The sizing and count variables are read untrimmed; the RDMA tuning ones trimmed.
  auto untrimmed = [&](const char* name, std::uint64_t& field) {
    // A value that does not parse leaves the field alone. Surrounding spaces are enough for that
    // here, so " 64" is ignored, while `trimmed` below accepts it.
    if (auto v = env(name))
      if (auto n = parse_env_unsigned(*v, kU64)) field = *n;
  };
  auto trimmed = [&](const char* name, auto& field) {
    using T = std::remove_reference_t<decltype(field)>;
    // The limit comes from the field's own type, so a value too large for it is ignored, not cut
    // down by the cast.
    if (auto v = env(name))
      if (auto n = parse_env_unsigned(y::trim(*v), std::numeric_limits<T>::max())) field = static_cast<T>(*n);
  };
  untrimmed("VANTU_CACHE_SIZE_MB", cfg.cache_size_mb);
  untrimmed("VANTU_CONNECT_TIMEOUT_MS", cfg.connect_timeout_ms);
  untrimmed("VANTU_NUM_CONNECTIONS", cfg.num_connections);
  // Clamped once more, since the variable may have brought in a 0 after the file's own clamp.
  cfg.num_connections = std::max<std::uint64_t>(cfg.num_connections, 1);
  trimmed("VANTU_RDMA_TRAFFIC_CLASS", cfg.traffic_class);
  trimmed("VANTU_RDMA_SERVICE_LEVEL", cfg.service_level);
  trimmed("VANTU_RDMA_PKEY_INDEX", cfg.pkey_index);
  trimmed("VANTU_RDMA_MTU", cfg.mtu);

  if (auto v = env("VANTU_AUTH_KEY")) {
    std::string_view k = y::trim(*v);
    // A blank variable is ignored and cannot clear a key set by the file.
    if (!k.empty()) cfg.auth_key = std::string(k);
  }
  if (auto v = env("VANTU_TRANSPORT")) {
    std::string low(y::trim(*v));
    for (char& c : low)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Letters were lowered first, so "RDMA-RC" matches "rdma-rc". An unknown name keeps the mode
    // from the earlier layers and logs a warning.
    if (auto mode = transport_from_name(low)) {
      cfg.transport = *mode;
    } else {
      vantu::log::warn(kEngineLogTarget,
                       fmt::format("VANTU_TRANSPORT must be `auto`, `rdma`, `rdma-rc`, or `tcp` \xE2\x80\x94 keeping {}",
                                   transport_debug_name(cfg.transport)),
                       {{"value", *v}});
    }
  }
  untrimmed("VANTU_MAX_BATCH_SIZE", cfg.max_batch_size);
  cfg.max_batch_size = std::max<std::uint64_t>(cfg.max_batch_size, 1);
  untrimmed("VANTU_STAGING_SIZE_MB", cfg.staging_size_mb);
  untrimmed("VANTU_STAGING_SLOT_MB", cfg.staging_slot_mb);
  return cfg;
}

// The auth key appears only as present or absent, so its value never reaches the text.
std::string PluginConfig::debug() const {
  auto list = [](const std::vector<std::string>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) s += ", ";
      s += y::debug_quote(v[i]);
    }
    return s + "]";
  };
  std::string binds = "[";
  for (std::size_t i = 0; i < bind_addresses.size(); ++i) {
    if (i) binds += ", ";
    binds += bind_addresses[i] ? fmt::format("Some({})", y::debug_quote(*bind_addresses[i])) : "None";
  }
  binds += "]";
  return fmt::format(
      "PluginConfig {{ servers: {}, rdma_devices: {}, bind_addresses: {}, cache_size_mb: {}, connect_timeout_ms: {}, "
      "gid_index: {}, traffic_class: {}, service_level: {}, mtu: {}, num_connections: {}, auth_key: {}, transport: {}, "
      "max_batch_size: {}, staging_size_mb: {}, staging_slot_mb: {} }}",
      list(servers), list(rdma_devices), binds, cache_size_mb, connect_timeout_ms, gid_index, traffic_class,
      service_level, mtu, num_connections, auth_key ? "Some(<redacted>)" : "None", transport_debug_name(transport),
      max_batch_size, staging_size_mb, staging_slot_mb);
}

}  // namespace vantu_client::engine
