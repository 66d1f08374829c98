/*
 * Pins the behaviour of the admin CLI's JSON decoders and printers with literal documents. The
 * decoding tests feed text to the decode functions and check either the decoded value or that an
 * error comes back, while the printing test builds structs in memory and compares the text they
 * produce. Unknown members must be ignored, but known ones that are missing, repeated, mistyped or
 * out of range must be refused. The tests share only a constant fragment and the function that
 * wraps it, so they can run in any order.
 */
#include "server/src/admin_cli/admin_cli_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vantu::main_linux::admin_cli;

// A bare member with no braces and no trailing comma, so text appended after it must bring its own
// leading comma.
constexpr const char* kMemory = R"("memory":{"used_bytes":1,"total_bytes":2,"slabs_allocated":3,"slabs_total":4})";

// The closing brace comes after `rest`. A case that puts its own `}` in `rest` therefore leaves
// text behind a complete document, as the `} x` case does.
std::string status_doc(const std::string& rest) { return std::string("{") + kMemory + rest + "}"; }

// An absent optional and an explicit null must both decode to an empty optional, and an absent
// `uptime_seconds` must decode to 0.
TEST(AdminCliJson, StatusOptionalsAndDefaults) {
  auto bare = decode_status(status_doc(R"(,"blocks_total":5,"blocks_persisted":0)"));
  // ASSERT stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->storage);
  EXPECT_FALSE(bare->rdma);
  EXPECT_EQ(bare->uptime_seconds, 0u);
  EXPECT_EQ(bare->blocks_total, 5u);
  EXPECT_EQ(bare->memory.slabs_total, 4u);

  // Null is accepted for `storage` and `rdma`, but the strictness cases refuse it for
  // `uptime_seconds` and `storage.raw_bytes_total`.
  auto nulls = decode_status(status_doc(R"(,"storage":null,"rdma":null,"blocks_total":5,"blocks_persisted":0,"uptime_seconds":9)"));
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_FALSE(nulls->storage);
  EXPECT_FALSE(nulls->rdma);
  EXPECT_EQ(nulls->uptime_seconds, 9u);

  // What the server writes, rails and unknown members included.
  auto full = decode_status(status_doc(
      R"(,"storage":{"num_devices":1,"block_size_bytes":4096,"total_blocks":10,"devices":[)"
      R"({"device_id":0,"path":"/dev/nvme0n1","total_slots":10,"allocated_slots":2,"extra":[1,{"x":null}]}]},)"
      R"("rdma":{"active_connections":0,"rails":[{"index":0,"device":"mlx5_0","addresses":["a"],"active_connections":0}]},)"
      R"("blocks_total":18446744073709551615,"blocks_persisted":1,"unknown":-1.5e3)"));
  ASSERT_TRUE(full.has_value()) << full.error();
  ASSERT_TRUE(full->storage);
  EXPECT_EQ(full->storage->raw_bytes_total, 0u);
  ASSERT_EQ(full->storage->devices.size(), 1u);
  const DeviceStatus& d = full->storage->devices[0];
  EXPECT_EQ(d.path, "/dev/nvme0n1");
  EXPECT_EQ(d.allocated_slots, 2u);
  // None of these four members is in the document, so each must default to 0 and so must the sum.
  EXPECT_EQ(d.raw_capacity_bytes + d.usable_bytes + d.metadata_bytes + d.used_bytes, 0u);
  ASSERT_TRUE(full->rdma);
  EXPECT_EQ(full->rdma->active_connections, 0u);
  // This is 2^64 - 1, the largest 64-bit value. A decoder that went through a double would round
  // it to 2^64.
  EXPECT_EQ(full->blocks_total, 18446744073709551615ull);
}

TEST(AdminCliJson, StrictnessErrors) {
  struct Case {
    std::string body;
    // A fragment that the error must contain, so the rest of the message may change freely.
    std::string in_message;
  };
  // The numeric cases refuse `-0`, `1.0` and `1e3` although their values are whole, because the
  // spelling counts. 18446744073709551616 is one past the 64-bit maximum. The 200 brackets are
  // balanced, so it is the depth limit that must trip, ahead of any complaint that the outer value
  // is not an object.
  const std::vector<Case> cases = {
      {status_doc(R"(,"blocks_total":5)"), "missing member `blocks_persisted`"},
      {R"({"blocks_total":5,"blocks_persisted":0})", "missing member `memory`"},
      {status_doc(R"(,"blocks_total":5,"blocks_total":6,"blocks_persisted":0)"), "duplicate member `blocks_total`"},
      {std::string(R"({"memory":{"used_bytes":1,"used_bytes":1,"total_bytes":2,"slabs_allocated":3,"slabs_total":4},)") +
           R"("blocks_total":5,"blocks_persisted":0})",
       "duplicate member `used_bytes`"},
      {status_doc(R"(,"blocks_total":-1,"blocks_persisted":0)"), "negative"},
      {status_doc(R"(,"blocks_total":-0,"blocks_persisted":0)"), "negative"},
      {status_doc(R"(,"blocks_total":1.0,"blocks_persisted":0)"), "not an unsigned integer"},
      {status_doc(R"(,"blocks_total":1e3,"blocks_persisted":0)"), "not an unsigned integer"},
      {status_doc(R"(,"blocks_total":18446744073709551616,"blocks_persisted":0)"), "not an unsigned integer"},
      {status_doc(R"(,"blocks_total":"5","blocks_persisted":0)"), "expected an unsigned integer"},
      {status_doc(R"(,"blocks_total":5,"blocks_persisted":0,"uptime_seconds":null)"), "`uptime_seconds`"},
      {status_doc(R"(,"storage":[],"blocks_total":5,"blocks_persisted":0)"), "`storage`"},
      {status_doc(R"(,"storage":{"num_devices":1,"block_size_bytes":1,"total_blocks":1},"blocks_total":5,"blocks_persisted":0)"),
       "missing member `storage.devices`"},
      {status_doc(R"(,"storage":{"num_devices":1,"block_size_bytes":1,"total_blocks":1,"raw_bytes_total":null,"devices":[]},)"
                  R"("blocks_total":5,"blocks_persisted":0)"),
       "`storage.raw_bytes_total`"},
      {status_doc(R"(,"blocks_total":5,"blocks_persisted":0} x)"), "parse error"},
      {status_doc(R"(,"blocks_total":5,"blocks_persisted":0)") + "{}", "parse error"},
      {"", "parse error"},
      {std::string(200, '[') + std::string(200, ']'), "nesting deeper"},
      {"[1]", "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = decode_status(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_NE(r.error().find(c.in_message), std::string::npos) << c.body << " -> " << r.error();
  }
  // Trailing white space is fine.
  EXPECT_TRUE(decode_status(status_doc(R"(,"blocks_total":5,"blocks_persisted":0)") + " \n\t").has_value());
}

// The second device lists its members in another order and adds an unknown one, and neither may
// matter. 4294967295 is the largest 32-bit id, and the bad list below starts with the value one
// above it.
TEST(AdminCliJson, FailedDevicesResetAndError) {
  auto list = decode_failed_devices(
      R"([{"blacklisted":true,"device_id":4294967295,"failure_count":3,"first_failed_at":1,"last_failed_at":2},)"
      R"({"last_failed_at":20,"first_failed_at":10,"failure_count":1,"device_id":1,"blacklisted":false,"new":1}])");
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].blacklisted);
  EXPECT_EQ((*list)[0].device_id, 4294967295u);
  EXPECT_EQ((*list)[1].last_failed_at, 20u);
  EXPECT_TRUE(decode_failed_devices("[]")->empty());

  // In turn: an id too large for 32 bits, a number where a boolean belongs, a missing
  // `blacklisted`, and an object in place of the array.
  for (const char* bad : {
           R"([{"blacklisted":true,"device_id":4294967296,"failure_count":3,"first_failed_at":1,"last_failed_at":2}])",
           R"([{"blacklisted":1,"device_id":4,"failure_count":3,"first_failed_at":1,"last_failed_at":2}])",
           R"([{"device_id":4,"failure_count":3,"first_failed_at":1,"last_failed_at":2}])",
           R"({"device_id":4})",
       })
    EXPECT_FALSE(decode_failed_devices(bad).has_value()) << bad;

  auto reset = decode_reset(R"({"device_id":3,"status":"reset","extra":true})");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->device_id, 3u);
  EXPECT_EQ(reset->status, "reset");
  EXPECT_FALSE(decode_reset(R"({"device_id":3})").has_value());
  // A repeated member is refused even when both copies agree.
  EXPECT_FALSE(decode_reset(R"({"device_id":3,"status":"ok","status":"ok"})").has_value());

  EXPECT_EQ(decode_error(R"({"error":"reset refused"})")->error, "reset refused");
  // A body that is not JSON, an empty body and a null `error` must all come back as failures, not
  // as an empty message.
  EXPECT_FALSE(decode_error("<html>not found</html>").has_value());
  EXPECT_FALSE(decode_error("").has_value());
  EXPECT_FALSE(decode_error(R"({"error":null})").has_value());

  EXPECT_EQ(decode_health(R"({"status":"degraded","rdma_active":false})")->status, "degraded");
  EXPECT_FALSE(decode_health(R"({"rdma_active":false})").has_value());
  EXPECT_FALSE(decode_health("{\"status\":\"\xff\"}").has_value());  // not UTF-8
}

// The exact text fixes alphabetical keys, two-space indentation and `null` for an empty optional.
TEST(AdminCliJson, PrintersSortKeysAtEveryLevel) {
  StatusResponse s;
  s.memory = {1, 2, 3, 4};
  s.blocks_total = 7;
  s.blocks_persisted = 6;
  s.uptime_seconds = 5;
  EXPECT_EQ(*status_json(s),
            "{\n"
            "  \"blocks_persisted\": 6,\n"
            "  \"blocks_total\": 7,\n"
            "  \"memory\": {\n"
            "    \"slabs_allocated\": 3,\n"
            "    \"slabs_total\": 4,\n"
            "    \"total_bytes\": 2,\n"
            "    \"used_bytes\": 1\n"
            "  },\n"
            "  \"rdma\": null,\n"
            "  \"storage\": null,\n"
            "  \"uptime_seconds\": 5\n"
            "}");
  s.rdma = RdmaStatus{2};
  s.storage = StorageStatus{1, 4096, 10, 11, 12, 13, {}};
  const std::string empty_devices = *status_json(s);
  EXPECT_NE(empty_devices.find("\"rdma\": {\n    \"active_connections\": 2\n  },"), std::string::npos) << empty_devices;
  EXPECT_NE(empty_devices.find("\"devices\": [],\n    \"num_devices\": 1,"), std::string::npos) << empty_devices;
  // The quotes in the path check that strings are escaped on output.
  s.storage->devices.push_back({0, "/dev/\"x\"", 10, 2, 100, 90, 10, 8});
  const std::string one = *status_json(s);
  EXPECT_NE(one.find("      {\n        \"allocated_slots\": 2,\n        \"device_id\": 0,\n        \"metadata_bytes\": 10,\n"
                     "        \"path\": \"/dev/\\\"x\\\"\",\n        \"raw_capacity_bytes\": 100,\n"),
            std::string::npos)
      << one;

  EXPECT_EQ(*failed_devices_json({}), "[]");
  // The initialiser gives `blacklisted` last, yet it must be printed first.
  EXPECT_EQ(*failed_devices_json({{4, 2, 10, 20, true}}),
            "[\n  {\n    \"blacklisted\": true,\n    \"device_id\": 4,\n    \"failure_count\": 2,\n"
            "    \"first_failed_at\": 10,\n    \"last_failed_at\": 20\n  }\n]");
}

}  // namespace
