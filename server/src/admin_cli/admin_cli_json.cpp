/*
 * Turns admin API bodies into plain structs, and turns status and failed-drive structs back into
 * JSON text. Each public decoder hands guarded a lambda; guarded parses the body through
 * parse_strict, and the lambda walks the resulting tree with small typed readers such as u64 and
 * text. A reader that meets a bad value throws through failure, so the first fault ends the
 * decode, and guarded turns the exception into the error side of Decoded. A path string is passed
 * down next to each nested value, so that messages can say where the fault lies. The printers
 * build a new tree from the structs and hand it to pretty.
 */
#include "server/src/admin_cli/admin_cli_json.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace vantu::main_linux::admin_cli {

namespace {

using json = nlohmann::json;

// No admin document nests this deep; the bound keeps hostile bodies cheap.
constexpr int kMaxDepth = 64;

// Internal to this file and not derived from std::exception: the json::exception handler in
// parse_strict lets it pass, and guarded needs a handler of its own for it.
struct DecodeFailure {
  std::string message;
};

// Being [[noreturn]], it lets value-returning functions such as as_unsigned and parse_strict end
// in a call to it without a return statement.
[[noreturn]] void failure(std::string message) { throw DecodeFailure{std::move(message)}; }

// One JSON value, with a duplicate member anywhere an error (the DOM would keep the last one).
json parse_strict(std::string_view body) {
  // One set of names per object now open, innermost last. Arrays push nothing, since they have no
  // names of their own. `{"a":{"x":1},"b":{"x":2}}` passes because each `x` lands in a different
  // set, while `{"x":1,"x":2}` fails at the second `x`.
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) -> bool {
    switch (ev) {
      case json::parse_event_t::object_start:
        // The parser reports the outermost container at depth 0, so depths 0 to 63 pass and the
        // 65th nested container fails. Objects and arrays count alike.
        if (depth >= kMaxDepth) failure(fmt::format("nesting deeper than {} levels", kMaxDepth));
        keys.emplace_back();
        break;
      case json::parse_event_t::array_start:
        if (depth >= kMaxDepth) failure(fmt::format("nesting deeper than {} levels", kMaxDepth));
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key: {
        // For a key event the parser passes the member name, already unescaped, as a string value;
        // names that differ just in their escapes therefore count as duplicates.
        const auto& k = parsed.get_ref<const std::string&>();
        if (!keys.empty() && !keys.back().insert(k).second) failure(fmt::format("duplicate member `{}`", k));
        break;
      }
      default:
        break;
    }
    // True keeps the value; false would silently drop it from the tree.
    return true;
  };
  try {
    return json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    // Syntax errors, an empty body and text after the value come through here and join the same
    // failure route as the readers' own errors.
    failure(e.what());
  }
}

// Path `storage.devices[0]` with key `path` gives `storage.devices[0].path`; at the top level the
// path is empty and the key stands alone.
std::string where(std::string_view path, std::string_view key) {
  return path.empty() ? fmt::format("`{}`", key) : fmt::format("`{}.{}`", path, key);
}

// Returns its argument so that a check can be nested in a read. Called before members are read, it
// makes a wrong type show up as such: find on a non-object finds nothing and would be reported as
// a missing member.
const json& expect_object(const json& j, std::string_view path) {
  if (!j.is_object()) failure(fmt::format("{}: expected an object, found {}", path.empty() ? "document" : path, j.type_name()));
  return j;
}

// Null comes back just when the member is absent and not required, so callers passing true may
// dereference at once. A member present with the value null yields a pointer to that null value.
// The pointer refers into the parsed document and must not outlive it.
const json* member(const json& obj, std::string_view path, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) failure(fmt::format("missing member {}", where(path, key)));
    return nullptr;
  }
  return &*it;
}

// The bound max is inclusive. The library stores non-negative integers as unsigned, negative ones
// as signed, and integers too large for 64 bits as floating point, so 18446744073709551616 is
// refused as a float. So are 1.0 and 1e3, although their values are whole.
std::uint64_t as_unsigned(const json& v, std::string_view path, const char* key, std::uint64_t max) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) failure(fmt::format("{}: {} is out of range (at most {})", where(path, key), n, max));
    return n;
  }
  // is_number_integer is true for unsigned values as well, so this test must stay after the
  // unsigned branch, which has already returned or thrown.
  if (v.is_number_integer()) failure(fmt::format("{}: negative number {} where an unsigned integer is expected", where(path, key), v.dump()));
  if (v.is_number_float())
    failure(fmt::format("{}: {} is not an unsigned integer (fraction, exponent or out of range)", where(path, key), v.dump()));
  failure(fmt::format("{}: expected an unsigned integer, found {}", where(path, key), v.type_name()));
}

enum class Need { required, zero_when_absent };

// With zero_when_absent, an absent member reads as 0 and the caller can't tell it from a sent 0. A
// member that is present must still be a valid number: null is an error even then.
std::uint64_t u64(const json& obj, std::string_view path, const char* key, Need need = Need::required) {
  const json* v = member(obj, path, key, need == Need::required);
  return v ? as_unsigned(*v, path, key, std::numeric_limits<std::uint64_t>::max()) : 0;
}

// The range check comes before the cast, so nothing is truncated: 4294967295 passes and 4294967296
// is an error.
std::uint32_t u32(const json& obj, std::string_view path, const char* key) {
  return static_cast<std::uint32_t>(
      as_unsigned(*member(obj, path, key, true), path, key, std::numeric_limits<std::uint32_t>::max()));
}

std::string text(const json& obj, std::string_view path, const char* key) {
  const json& v = *member(obj, path, key, true);
  if (!v.is_string()) failure(fmt::format("{}: expected a string, found {}", where(path, key), v.type_name()));
  return v.get<std::string>();
}

bool boolean(const json& obj, std::string_view path, const char* key) {
  const json& v = *member(obj, path, key, true);
  if (!v.is_boolean()) failure(fmt::format("{}: expected true or false, found {}", where(path, key), v.type_name()));
  return v.get<bool>();
}

// An optional nested object: absent or null is none.
const json* optional_object(const json& obj, std::string_view path, const char* key) {
  const json* v = member(obj, path, key, false);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) failure(fmt::format("{}: expected an object or null, found {}", where(path, key), v->type_name()));
  return v;
}

// The values fill MemoryStatus by position. The fields share one type, so reordering them in the
// struct without changing this list would compile and swap numbers silently.
MemoryStatus memory_of(const json& o, const std::string& p) {
  expect_object(o, p);
  return {u64(o, p, "used_bytes"), u64(o, p, "total_bytes"), u64(o, p, "slabs_allocated"), u64(o, p, "slabs_total")};
}

DeviceStatus device_of(const json& o, const std::string& p) {
  expect_object(o, p);
  DeviceStatus d;
  d.device_id = u64(o, p, "device_id");
  d.path = text(o, p, "path");
  d.total_slots = u64(o, p, "total_slots");
  d.allocated_slots = u64(o, p, "allocated_slots");
  d.raw_capacity_bytes = u64(o, p, "raw_capacity_bytes", Need::zero_when_absent);
  d.usable_bytes = u64(o, p, "usable_bytes", Need::zero_when_absent);
  d.metadata_bytes = u64(o, p, "metadata_bytes", Need::zero_when_absent);
  d.used_bytes = u64(o, p, "used_bytes", Need::zero_when_absent);
  return d;
}

// Does not check that o is an object; decode_status obtains it from optional_object, which has
// done so.
StorageStatus storage_of(const json& o, const std::string& p) {
  StorageStatus s;
  s.num_devices = u64(o, p, "num_devices");
  s.block_size_bytes = u64(o, p, "block_size_bytes");
  s.total_blocks = u64(o, p, "total_blocks");
  s.raw_bytes_total = u64(o, p, "raw_bytes_total", Need::zero_when_absent);
  s.usable_bytes_total = u64(o, p, "usable_bytes_total", Need::zero_when_absent);
  s.used_bytes_total = u64(o, p, "used_bytes_total", Need::zero_when_absent);
  const json& devices = *member(o, p, "devices", true);
  if (!devices.is_array()) failure(fmt::format("{}: expected an array, found {}", where(p, "devices"), devices.type_name()));
  s.devices.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) s.devices.push_back(device_of(devices[i], fmt::format("{}.devices[{}]", p, i)));
  return s;
}

// The document is destroyed on return, so f must return a value that owns its data and keeps no
// pointer or reference into the tree. The result type follows from what f returns.
template <class F>
auto guarded(std::string_view body, F&& f) -> Decoded<decltype(f(std::declval<const json&>()))> {
  try {
    const json doc = parse_strict(body);
    return f(doc);
  } catch (const DecodeFailure& e) {
    return std::unexpected(e.message);
  } catch (const std::exception& e) {  // allocation failure and the like
    return std::unexpected(std::string(e.what()));
  }
}

// Keys of nlohmann's default object are kept in std::map order: byte order.
std::expected<std::string, std::string> pretty(const json& j) {
  try {
    return j.dump(2, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Decoded<HealthResponse> decode_health(std::string_view body) {
  return guarded(body, [](const json& d) { return HealthResponse{text(expect_object(d, ""), "", "status")}; });
}

Decoded<StatusResponse> decode_status(std::string_view body) {
  return guarded(body, [](const json& d) {
    expect_object(d, "");
    StatusResponse s;
    s.memory = memory_of(*member(d, "", "memory", true), "memory");
    // Absent and null both leave the optional empty. Once the object is there, its required
    // members must be too, so an empty `rdma` object is an error.
    if (const json* st = optional_object(d, "", "storage")) s.storage = storage_of(*st, "storage");
    if (const json* r = optional_object(d, "", "rdma")) s.rdma = RdmaStatus{u64(*r, "rdma", "active_connections")};
    s.blocks_total = u64(d, "", "blocks_total");
    s.blocks_persisted = u64(d, "", "blocks_persisted");
    s.uptime_seconds = u64(d, "", "uptime_seconds", Need::zero_when_absent);
    return s;
  });
}

Decoded<std::vector<FailedDevice>> decode_failed_devices(std::string_view body) {
  return guarded(body, [](const json& d) {
    if (!d.is_array()) failure(fmt::format("document: expected an array, found {}", d.type_name()));
    std::vector<FailedDevice> out;
    out.reserve(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      // The document itself is the array, so the path starts with the index: a fault in the third
      // entry reads like `[2].device_id`.
      const std::string p = fmt::format("[{}]", i);
      const json& o = expect_object(d[i], p);
      FailedDevice f;
      f.device_id = u32(o, p, "device_id");
      f.failure_count = u32(o, p, "failure_count");
      f.first_failed_at = u64(o, p, "first_failed_at");
      f.last_failed_at = u64(o, p, "last_failed_at");
      f.blacklisted = boolean(o, p, "blacklisted");
      out.push_back(f);
    }
    return out;
  });
}

Decoded<ResetResponse> decode_reset(std::string_view body) {
  return guarded(body, [](const json& d) {
    expect_object(d, "");
    ResetResponse r;
    r.device_id = u32(d, "", "device_id");
    r.status = text(d, "", "status");
    return r;
  });
}

Decoded<ErrorResponse> decode_error(std::string_view body) {
  return guarded(body, [](const json& d) { return ErrorResponse{text(expect_object(d, ""), "", "error")}; });
}

// Prints the decoded struct, not the body received: members the decoder skipped are gone, and
// members it defaulted appear as 0. The order of assignments here doesn't affect the output, since
// the object sorts its keys.
std::expected<std::string, std::string> status_json(const StatusResponse& s) {
  json doc = json::object();
  doc["blocks_persisted"] = s.blocks_persisted;
  doc["blocks_total"] = s.blocks_total;
  doc["memory"] = {{"slabs_allocated", s.memory.slabs_allocated},
                   {"slabs_total", s.memory.slabs_total},
                   {"total_bytes", s.memory.total_bytes},
                   {"used_bytes", s.memory.used_bytes}};
  // An empty optional is printed as an explicit null, here and for storage, so both keys are
  // present in the output whatever the server sent.
  doc["rdma"] = s.rdma ? json{{"active_connections", s.rdma->active_connections}} : json(nullptr);
  if (s.storage) {
    // Starting from an explicit array makes an empty device list print as [] and not null.
    json devices = json::array();
    for (const auto& d : s.storage->devices)
      devices.push_back({{"allocated_slots", d.allocated_slots},
                         {"device_id", d.device_id},
                         {"metadata_bytes", d.metadata_bytes},
                         {"path", d.path},
                         {"raw_capacity_bytes", d.raw_capacity_bytes},
                         {"total_slots", d.total_slots},
                         {"usable_bytes", d.usable_bytes},
                         {"used_bytes", d.used_bytes}});
    doc["storage"] = {{"block_size_bytes", s.storage->block_size_bytes},
                      {"devices", std::move(devices)},
                      {"num_devices", s.storage->num_devices},
                      {"raw_bytes_total", s.storage->raw_bytes_total},
                      {"total_blocks", s.storage->total_blocks},
                      {"usable_bytes_total", s.storage->usable_bytes_total},
                      {"used_bytes_total", s.storage->used_bytes_total}};
  } else {
    doc["storage"] = nullptr;
  }
  doc["uptime_seconds"] = s.uptime_seconds;
  return pretty(doc);
}

std::expected<std::string, std::string> failed_devices_json(const std::vector<FailedDevice>& drives) {
  // As with the device list, no failed drives gives [], which decode_failed_devices reads back as
  // an empty vector.
  json doc = json::array();
  for (const auto& f : drives)
    doc.push_back({{"blacklisted", f.blacklisted},
                   {"device_id", f.device_id},
                   {"failure_count", f.failure_count},
                   {"first_failed_at", f.first_failed_at},
                   {"last_failed_at", f.last_failed_at}});
  return pretty(doc);
}

}  // namespace vantu::main_linux::admin_cli
