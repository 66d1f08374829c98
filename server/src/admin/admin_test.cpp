#include "server/src/admin/admin.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "assets/src/archive.hpp"
#include "common/src/prometheus_test_parser.hpp"
#include "server/src/admin/admin_test_util.hpp"

namespace {

using namespace vantu::main_linux::admin;
using fixture::FakeDriveSet;
using fixture::FakeRail;
using fixture::make_state;
using fixture::StatusBackend;

std::string body(const std::string& r) { return r.substr(r.find("\r\n\r\n") + 4); }
std::string head(const std::string& r) { return r.substr(0, r.find("\r\n\r\n") + 4); }
int code(const std::string& r) { return std::stoi(r.substr(9, 3)); }

std::string plain_head(int status, const char* reason, const char* type, std::size_t len) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nX-Content-Type-Options: nosniff\r\nContent-Length: " + std::to_string(len) +
         "\r\nConnection: close\r\n\r\n";
}

TEST(AdminHttp, RouteLabels) {
  const std::tuple<const char*, const char*, const char*> table[] = {
      {"GET", "/v1/health", "/v1/health"},
      {"DELETE", "/v1/ready", "/v1/ready"},
      {"GET", "/v1/status?x", "/v1/status"},
      {"GET", "/v1/metrics", "/v1/metrics"},
      {"GET", "/v1/metrics/history?window=1h", "/v1/metrics/history"},
      {"GET", "/v1/drives/failed", "/v1/drives/failed"},
      {"GET", "/v1/drives/3/reset", "unknown"},
      {"post", "/v1/drives/3/reset", "unknown"},
      {"POST", "/v1/drives/3/reset?secure=1", "/v1/drives/{id}/reset"},
      {"POST", "/v1/drives/reset", "/v1/drives/{id}/reset"},
      {"GET", "/v1", "console"},
      {"GET", "/v1/", "unknown"},
      {"GET", "/V1/health", "console"},
      {"GET", "/index.html", "console"},
      {"GET", "", "console"},
      {"GET", "/v1/healthz", "unknown"},
  };
  for (const auto& [m, t, want] : table) EXPECT_EQ(route_label(m, t), want) << m << " " << t;
}

TEST(AdminHttp, RequestedWithHeaderScan) {
  const std::pair<const char*, bool> table[] = {
      {"POST / HTTP/1.1\r\nx-requested-with: a\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nX-REQUESTED-WITH   : a\r\n\r\n", true},
      {"POST / HTTP/1.1\r\n  X-Requested-With:\r\n\r\n", true},
      {"POST / HTTP/1.1\nX-Requested-With: x", true},
      {"POST / HTTP/1.1\r\nX-Requested-With\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: h\r\n\r\nX-Requested-With: a\r\n", false},
      {"X-Requested-With: a", false},
      {"X-Requested-With: a\r\n", false},
      {"POST / HTTP/1.1\r\nX-Requested-Wit: a\r\n", false},
      {"POST / HTTP/1.1\r\nX-Requested-With-Extra: a\r\n", false},
  };
  for (const auto& [req, want] : table) EXPECT_EQ(has_requested_with(req), want) << req;
}

TEST(AdminHttp, RequestLineDefaultsAndLossyText) {
  const std::tuple<const char*, const char*, const char*> table[] = {
      {"\r\n", "GET", "/v1/metrics"},
      {"", "GET", "/v1/metrics"},
      {"GET /v1/he", "GET", "/v1/he"},
      {"POST", "POST", "/v1/metrics"},
      {"  HEAD \t /x  HTTP/1.1 trailing\r\nHost: y\r\n", "HEAD", "/x"},
  };
  for (const auto& [req, m, t] : table) {
    const auto line = parse_request_line(req);
    EXPECT_EQ(line.method, m) << req;
    EXPECT_EQ(line.target, t) << req;
  }
  EXPECT_EQ(lossy_utf8("GET /\xff\xfe"), "GET /\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("a\xE2\x82"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82\xAC ok"), "\xE2\x82\xAC ok");
}

TEST(AdminHttp, FramesCarryOnlyTheFixedHeaders) {
  EXPECT_EQ(respond(200, "{}"), plain_head(200, "OK", "application/json", 2) + "{}");
  EXPECT_EQ(frame_cached(200, "text/html; charset=utf-8", "no-cache", "<p>"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
            "Cache-Control: no-cache\r\nContent-Length: 3\r\nConnection: close\r\n\r\n<p>");
  const std::pair<int, const char*> reasons[] = {{200, "OK"}, {400, "Bad Request"}, {403, "Forbidden"},
                                                 {404, "Not Found"}, {409, "Conflict"}, {503, "Service Unavailable"}};
  for (const auto& [c, r] : reasons) EXPECT_EQ(reason_phrase(c), r);
}

TEST(AdminJson, ShortestDoubles) {
  const std::pair<double, const char*> table[] = {
      {12.5, "12.5"},
      {3.0, "3.0"},
      {1e21, "1e21"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : table) {
    std::string out;
    append_json_double(out, v);
    EXPECT_EQ(out, want) << v;
  }
  std::string s;
  append_json_string(s, "a\"b\\c\n\x01\xC3\xA9");
  EXPECT_EQ(s, "\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"");
}

TEST(AdminRoutes, ReadyUnknownAndMethodHandling) {
  auto st = make_state();
  EXPECT_EQ(handle_request(*st, "GET", "/v1/ready", false), plain_head(200, "OK", "text/plain", 2) + "ok");
  EXPECT_EQ(handle_request(*st, "GET", "/v1/nope", false), plain_head(404, "Not Found", "text/plain", 0));
  EXPECT_EQ(handle_request(*st, "GET", "/v1/drives/3/reset", true), plain_head(404, "Not Found", "text/plain", 0));
  EXPECT_EQ(handle_request(*st, "DELETE", "/v1/health", false), handle_request(*st, "GET", "/v1/health", false));
  // HEAD on an API route still carries the body.
  EXPECT_EQ(code(handle_request(*st, "HEAD", "/v1/status", false)), 200);
  EXPECT_FALSE(body(handle_request(*st, "HEAD", "/v1/status", false)).empty());
}

TEST(AdminRoutes, HealthFromTheDriveSet) {
  struct Case {
    std::uint64_t drives, failed;
    int code;
    const char* json;
  } cases[] = {
      {4, 0, 200, R"({"status":"healthy","rdma_active":false,"drives_online":4,"drives_offline":0,"drives_total":4})"},
      {4, 1, 200, R"({"status":"degraded","rdma_active":false,"drives_online":3,"drives_offline":1,"drives_total":4})"},
      {4, 4, 503, R"({"status":"unhealthy","rdma_active":false,"drives_online":0,"drives_offline":4,"drives_total":4})"},
  };
  for (const auto& c : cases) {
    auto st = make_state();
    auto drives = std::make_shared<FakeDriveSet>();
    drives->report.drives = c.drives;
    drives->report.failed = c.failed;
    st->drives = drives;
    const auto r = handle_request(*st, "GET", "/v1/health", false);
    EXPECT_EQ(code(r), c.code);
    EXPECT_EQ(body(r), c.json);
  }
  auto mem = make_state();
  mem->rails = std::make_shared<RailList>();
  EXPECT_EQ(body(handle_request(*mem, "GET", "/v1/health", false)),
            R"({"status":"healthy","rdma_active":true,"drives_online":0,"drives_offline":0,"drives_total":0})");
}

TEST(AdminRoutes, StatusDocument) {
  auto mem = make_state();
  const auto plain = body(handle_request(*mem, "GET", "/v1/status", false));
  EXPECT_EQ(plain.rfind(R"({"memory":{"used_bytes":0,"total_bytes":16777216,"slabs_allocated":0,"slabs_total":16},)"
                        R"("blocks_total":0,"blocks_persisted":0,"uptime_seconds":)", 0), 0u) << plain;

  vantu::storage::StorageStatus status;
  status.devices.push_back({"/dev/nvme0n1", 0, 100, 7, 1000, 900, 70});
  status.devices.push_back({"/dev/n\"1", 1, 27, 0, 500, 600, 0});
  status.num_devices = 2;
  status.block_size_bytes = 4096;
  status.total_blocks = 3;  // what the backend holds; the document's total_blocks is the capacity
  status.raw_bytes_total = 1500;
  status.usable_bytes_total = 1500;
  status.used_bytes_total = 70;
  auto backend = std::make_shared<StatusBackend>(status);
  backend->blocks = 3;
  auto st = make_state(backend);
  auto rails = std::make_shared<RailList>();
  rails->push_back(std::make_shared<FakeRail>(0, "mlx5_0", std::vector<std::string>{"10.0.0.1", "fe80::1"}, 2));
  rails->push_back(std::make_shared<FakeRail>(1, "mlx5_1", std::vector<std::string>{}, 5));
  st->rails = rails;
  const auto full = body(handle_request(*st, "GET", "/v1/status", false));
  const std::string want_prefix =
      R"({"memory":{"used_bytes":0,"total_bytes":16777216,"slabs_allocated":0,"slabs_total":16},)"
      R"("storage":{"num_devices":2,"block_size_bytes":4096,"total_blocks":127,"raw_bytes_total":1500,"usable_bytes_total":1500,"used_bytes_total":70,"devices":[)"
      R"({"device_id":0,"path":"/dev/nvme0n1","total_slots":100,"allocated_slots":7,"raw_capacity_bytes":1000,"usable_bytes":900,"metadata_bytes":100,"used_bytes":70},)"
      R"({"device_id":1,"path":"/dev/n\"1","total_slots":27,"allocated_slots":0,"raw_capacity_bytes":500,"usable_bytes":600,"metadata_bytes":0,"used_bytes":0}]},)"
      R"("rdma":{"active_connections":7,"rails":[{"index":0,"device":"mlx5_0","addresses":["10.0.0.1","fe80::1"],"active_connections":2},)"
      R"({"index":1,"device":"mlx5_1","addresses":[],"active_connections":5}]},"blocks_total":0,"blocks_persisted":3,"uptime_seconds":)";
  EXPECT_EQ(full.substr(0, want_prefix.size()), want_prefix);
}

// Only a drive set has drives: a backend that reports devices of its own (a file store's shards)
// counts none in the health document.
TEST(AdminRoutes, HealthCountsOnlyTheDrivesOfADriveSet) {
  vantu::storage::StorageStatus status;
  status.devices.push_back({"/data/shard0.dat", 0, 64, 0, 64 << 20, 64 << 20, 0});
  status.devices.push_back({"/data/shard1.dat", 1, 64, 0, 64 << 20, 64 << 20, 0});
  status.num_devices = 2;
  auto st = make_state(std::make_shared<StatusBackend>(status));
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/health", false)),
            R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");
  // The status document still shows the store's devices.
  EXPECT_NE(body(handle_request(*st, "GET", "/v1/status", false)).find(R"("storage":{"num_devices":2,)"), std::string::npos);
}

TEST(AdminRoutes, HistoryWindows) {
  auto st = make_state();
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  vantu::main_linux::history::HistorySample old_s, new_s;
  old_s.ts_unix = now - 90000;
  new_s.ts_unix = now - 10;
  new_s.tcp_get_latency_us = 3.0;
  st->history->day.push({}, old_s);
  st->history->day.push({}, new_s);
  st->history->minute.push({}, new_s);

  const auto day = handle_request(*st, "GET", "/v1/metrics/history?window=24h", false);
  EXPECT_EQ(code(day), 200);
  EXPECT_EQ(body(day), vantu::main_linux::admin::history_json(std::vector{new_s}));
  EXPECT_NE(body(day).find(R"("tcp_get_latency_us":3.0,)"), std::string::npos);
  EXPECT_EQ(body(day).rfind(R"([{"ts_unix":)", 0), 0u);

  EXPECT_EQ(handle_request(*st, "GET", "/v1/metrics/history", false), handle_request(*st, "GET", "/v1/metrics/history?window=1m", false));
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/metrics/history?window=1m&window=24h", false)), body(handle_request(*st, "GET", "/v1/metrics/history?window=1m", false)));
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/metrics/history?window=1h", false)), "[]");

  const std::pair<const char*, const char*> bad[] = {
      {"window=5m", R"({"error":"invalid window \"5m\", expected one of 1m|1h|24h"})"},
      {"window=", R"({"error":"invalid window \"\", expected one of 1m|1h|24h"})"},
      {"window", R"({"error":"invalid window \"\", expected one of 1m|1h|24h"})"},
      {"window=%31m", R"({"error":"invalid window \"%31m\", expected one of 1m|1h|24h"})"},
      {"window=a\"b", R"({"error":"invalid window \"a\\\"b\", expected one of 1m|1h|24h"})"},
  };
  for (const auto& [q, want] : bad) {
    const auto r = handle_request(*st, "GET", std::string("/v1/metrics/history?") + q, false);
    EXPECT_EQ(head(r), plain_head(400, "Bad Request", "application/json", std::strlen(want))) << q;
    EXPECT_EQ(body(r), want) << q;
  }
}

TEST(AdminRoutes, FailedDrivesAndReset) {
  auto st = make_state();
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/drives/failed", false)), "[]");
  // Without a drive set: 403 still comes first, then the id check, then 404.
  EXPECT_EQ(handle_request(*st, "POST", "/v1/drives/1/reset", false),
            plain_head(403, "Forbidden", "text/plain", 49) + "missing X-Requested-With header (CSRF protection)");
  EXPECT_EQ(handle_request(*st, "POST", "/v1/drives/x/reset", true), plain_head(400, "Bad Request", "text/plain", 0));
  EXPECT_EQ(handle_request(*st, "POST", "/v1/drives/1/reset", true), plain_head(404, "Not Found", "text/plain", 0));

  auto drives = std::make_shared<FakeDriveSet>();
  drives->registry = {{false, 2, 1, 100, 100}, {true, 3, 5, 50, 200}};
  st->drives = drives;
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/drives/failed", false)),
            R"([{"blacklisted":false,"device_id":2,"failure_count":1,"first_failed_at":100,"last_failed_at":100},)"
            R"({"blacklisted":true,"device_id":3,"failure_count":5,"first_failed_at":50,"last_failed_at":200}])");

  struct Case {
    const char* target;
    int code;
    std::optional<std::pair<std::uint32_t, bool>> reset;
  } cases[] = {
      {"/v1/drives/3/reset", 200, std::pair{3u, false}},
      {"/v1/drives/+7/reset", 200, std::pair{7u, false}},
      {"/v1/drives/4294967295/reset?secure=yes", 200, std::pair{4294967295u, true}},
      {"/v1/drives/1/reset?secure=1", 200, std::pair{1u, true}},
      {"/v1/drives/1/reset?x=1&secure=true", 200, std::pair{1u, true}},
      {"/v1/drives/1/reset?secure=TRUE", 200, std::pair{1u, false}},
      {"/v1/drives/-7/reset", 400, std::nullopt},
      {"/v1/drives/7x/reset", 400, std::nullopt},
      {"/v1/drives/4294967296/reset", 400, std::nullopt},
      {"/v1/drives//reset", 400, std::nullopt},
      {"/v1/drives/reset", 400, std::nullopt},
      {"/v1/drives/+/reset", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    drives->last_reset.reset();
    const auto r = handle_request(*st, "POST", c.target, true);
    EXPECT_EQ(code(r), c.code) << c.target;
    EXPECT_EQ(drives->last_reset, c.reset) << c.target;
    if (c.code == 400) {
      EXPECT_EQ(body(r), "") << c.target;
    }
  }
  EXPECT_EQ(body(handle_request(*st, "POST", "/v1/drives/3/reset", true)), R"({"device_id":3,"status":"ok"})");

  const std::tuple<ResetError::Kind, const char*, int> failures[] = {
      {ResetError::Kind::no_device, "no device 9 in the set", 404},
      {ResetError::Kind::in_service, "device 9 is in service; only a failed drive can be reset", 409},
      {ResetError::Kind::other, "device 9 is blacklisted", 400},
      {ResetError::Kind::other, "device 9 has failed", 400},
  };
  for (const auto& [kind, msg, want] : failures) {
    drives->reset_error = ResetError{kind, msg};
    const auto r = handle_request(*st, "POST", "/v1/drives/9/reset", true);
    EXPECT_EQ(head(r), plain_head(want, std::string(reason_phrase(want)).c_str(), "application/json", body(r).size()));
    EXPECT_EQ(body(r), std::string(R"({"error":")") + msg + "\"}");
  }
}

TEST(AdminRoutes, ConsoleFromTheArchive) {
  auto st = make_state();
  vantu_assets::Archive empty;
  st->console = &empty;
  const auto notice = handle_request(*st, "GET", "/anything", false);
  EXPECT_EQ(code(notice), 200);
  EXPECT_NE(head(notice).find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(head(notice).find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(body(notice).find("<title>Vantu Console</title>"), std::string::npos);
  EXPECT_NE(body(notice).find("Console not bundled"), std::string::npos);

  vantu_assets::Archive site;
  site.put("index.html", {'<', 'i', '>'});
  site.put("assets/app.js", {'j', 's'});
  site.put("favicon.svg", {'<', 's', '>'});
  st->console = &site;
  auto cached = [](const char* type, const char* policy, const std::string& b) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type + "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: " +
           policy + "\r\nContent-Length: " + std::to_string(b.size()) + "\r\nConnection: close\r\n\r\n" + b;
  };
  const auto index = cached("text/html; charset=utf-8", "no-cache", "<i>");
  EXPECT_EQ(handle_request(*st, "GET", "/", false), index);
  EXPECT_EQ(handle_request(*st, "GET", "/dashboard", false), index);
  EXPECT_EQ(handle_request(*st, "GET", "//index.html", false), index);
  EXPECT_EQ(handle_request(*st, "GET", "/dashboard?x=1", false), index);
  EXPECT_EQ(handle_request(*st, "GET", "/assets/app.js", false),
            cached("application/javascript; charset=utf-8", "public, max-age=31536000, immutable", "js"));
  EXPECT_EQ(handle_request(*st, "GET", "/favicon.svg", false), cached("image/svg+xml", "no-cache", "<s>"));
  EXPECT_EQ(handle_request(*st, "GET", "/assets/missing.js", false), plain_head(404, "Not Found", "text/plain", 0));
  EXPECT_EQ(handle_request(*st, "POST", "/", false), plain_head(404, "Not Found", "text/plain", 0));
  EXPECT_EQ(handle_request(*st, "get", "/", false), plain_head(404, "Not Found", "text/plain", 0));
  // HEAD: the head with the full body's length, and nothing after it.
  EXPECT_EQ(handle_request(*st, "HEAD", "/assets/app.js", false),
            head(cached("application/javascript; charset=utf-8", "public, max-age=31536000, immutable", "js")));

  vantu_assets::Archive no_index;
  no_index.put("assets/app.js", {'j'});
  st->console = &no_index;
  EXPECT_EQ(code(handle_request(*st, "GET", "/dashboard", false)), 404);
}

// The console this build embeds: each of its files by its own name and type, those under assets/
// cacheable for a year, the rest revalidated; the console's own routes load the shell.
TEST(AdminRoutes, EmbeddedConsoleFilesAndRoutes) {
  const auto& archive = vantu_assets::console_archive();
  if (archive.empty()) GTEST_SKIP() << "built without the console";
  auto st = make_state();
  const auto header = [](const std::string& r, const std::string& name) {
    const auto at = r.find("\r\n" + name + ": ");
    return at == std::string::npos ? std::string("(none)") : r.substr(at + name.size() + 4, r.find("\r\n", at + 2) - at - name.size() - 4);
  };
  std::set<std::string> types;
  for (auto p : archive.paths()) {
    const std::string path(p);
    const auto r = handle_request(*st, "GET", "/" + path, false);
    ASSERT_EQ(code(r), 200) << path;
    const auto data = *archive.get(path);
    EXPECT_EQ(body(r), std::string(data.begin(), data.end())) << path;
    EXPECT_EQ(header(r, "Content-Type"), vantu_assets::content_type(path)) << path;
    EXPECT_EQ(header(r, "Cache-Control"), path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache") << path;
    types.insert(header(r, "Content-Type"));
  }
  EXPECT_EQ(types, (std::set<std::string>{"text/html; charset=utf-8", "image/svg+xml", "application/javascript; charset=utf-8",
                                          "text/css; charset=utf-8", "font/woff2"}));
  const auto shell = *archive.get("index.html");
  for (const char* route : {"/", "/metrics", "/metrics?x=1"}) {
    const auto r = handle_request(*st, "GET", route, false);
    EXPECT_EQ(body(r), std::string(shell.begin(), shell.end())) << route;
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache") << route;
  }
  EXPECT_EQ(handle_request(*st, "GET", "/assets/index-missing.js", false), plain_head(404, "Not Found", "text/plain", 0));
}

double sample_value(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  const auto start = at + series.size() + 2;
  return std::stod(text.substr(start, text.find('\n', start) - start));
}

TEST(AdminScrape, RefreshAdvancesCountersOnlyUpward) {
  vantu::storage::StorageStatus status;
  status.devices.push_back({"/dev/a", 0, 10, 4, 1000, 800, 400});
  status.num_devices = 1;
  status.raw_bytes_total = 1000;
  status.usable_bytes_total = 800;
  status.used_bytes_total = 400;
  auto st = make_state(std::make_shared<StatusBackend>(status));
  auto drives = std::make_shared<FakeDriveSet>();
  drives->report = {2, 0, 3, 40, 2};
  drives->queue_depth = 6;
  drives->journal_pending = 8;
  st->drives = drives;
  st->blocks->storage_evictions = 11;
  st->blocks->storage_evicted_bytes = 4096;
  st->blocks->resident_evictions = 2;

  const auto first = handle_request(*st, "GET", "/v1/metrics", false);
  EXPECT_EQ(head(first).rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", 0), 0u);
  const auto text = "\n" + body(first);
  EXPECT_EQ(sample_value(text, "vantu_storage_evictions_total"), 11);
  EXPECT_EQ(sample_value(text, "vantu_storage_evicted_bytes_total"), 4096);
  EXPECT_EQ(sample_value(text, "vantu_resident_evictions_total"), 2);
  EXPECT_EQ(sample_value(text, "vantu_btree_cache_hits_total"), 40);
  EXPECT_EQ(sample_value(text, "vantu_freelist_cas_retries_total"), 3);
  EXPECT_EQ(sample_value(text, "vantu_dirty_queue_depth"), 6);
  EXPECT_EQ(sample_value(text, "vantu_journal_pending_entries"), 8);
  EXPECT_EQ(sample_value(text, "vantu_device_bytes_used{device=\"0\"}"), 400);
  EXPECT_EQ(sample_value(text, "vantu_storage_usable_bytes"), 800);
  EXPECT_EQ(sample_value(text, "vantu_memory_total_bytes"), 16777216);
  EXPECT_EQ(sample_value(text, "vantu_blocks_by_state{state=\"evicted\"}"), 0);
  EXPECT_EQ(sample_value(text, "vantu_rdma_connections_active"), 0);
  const double up = sample_value(text, "vantu_uptime_seconds");
  EXPECT_EQ(up, std::floor(up));

  // No activity: unchanged. A source that went down adds nothing.
  const auto second = "\n" + body(handle_request(*st, "GET", "/v1/metrics", false));
  EXPECT_EQ(sample_value(second, "vantu_storage_evictions_total"), 11);
  drives->report.btree_cache_hits = 10;
  st->blocks->storage_evictions = 15;
  const auto third = "\n" + body(handle_request(*st, "GET", "/v1/metrics", false));
  EXPECT_EQ(sample_value(third, "vantu_btree_cache_hits_total"), 40);
  EXPECT_EQ(sample_value(third, "vantu_storage_evictions_total"), 15);
  drives->report.btree_cache_hits = 15;
  EXPECT_EQ(sample_value("\n" + body(handle_request(*st, "GET", "/v1/metrics", false)), "vantu_btree_cache_hits_total"), 45);

  // A memory-only server: no per-device samples, storage totals at 0.
  auto mem = make_state();
  const auto m = "\n" + body(handle_request(*mem, "GET", "/v1/metrics", false));
  EXPECT_EQ(m.find("vantu_device_bytes_used{"), std::string::npos);
  EXPECT_EQ(sample_value(m, "vantu_storage_used_bytes"), 0);
  EXPECT_EQ(sample_value(m, "vantu_blocks_by_state{state=\"committed\"}"), 0);
}

// A memory store has no device status: the status document has no storage object, the storage
// gauges and the history's storage fields stay 0 and the health document counts no drive, however
// full the store is. The blocks it holds are what its backend holds.
TEST(AdminRoutes, MemoryStoreReportsNoStorage) {
  auto st = make_state();
  for (char k : {'a', 'b', 'c'}) {
    auto e = st->blocks->allocate({'m', static_cast<std::uint8_t>(k)}, 300 << 10, false);
    ASSERT_TRUE(e.has_value());
    ASSERT_TRUE(st->blocks->commit((*e)->block_id, 300 << 10).has_value());
  }
  ASSERT_GT(st->storage->capacity()->used_bytes, 0u);
  const auto doc = body(handle_request(*st, "GET", "/v1/status", false));
  EXPECT_EQ(doc.find("\"storage\""), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"(},"blocks_total":3,"blocks_persisted":3,)"), std::string::npos) << doc;
  EXPECT_EQ(body(handle_request(*st, "GET", "/v1/health", false)),
            R"({"status":"healthy","rdma_active":false,"drives_online":0,"drives_offline":0,"drives_total":0})");
  const auto text = "\n" + body(handle_request(*st, "GET", "/v1/metrics", false));
  EXPECT_EQ(sample_value(text, "vantu_blocks_persisted"), 3.0);
  for (const char* gauge : {"vantu_storage_used_bytes", "vantu_storage_usable_bytes", "vantu_storage_raw_bytes"})
    EXPECT_EQ(sample_value(text, gauge), 0.0) << gauge;
  const auto src = read_history_sources(*st);
  EXPECT_EQ(src.point.storage_used_bytes, 0u);
  EXPECT_EQ(src.point.storage_usable_bytes, 0u);
  EXPECT_EQ(src.point.storage_raw_bytes, 0u);
  EXPECT_EQ(src.point.blocks_persisted, 3u);
}

TEST(AdminScrape, BlocksByStateAndHistorySources) {
  auto st = make_state();
  auto e = st->blocks->allocate({'k', '1'}, 100, false);
  ASSERT_TRUE(e.has_value());
  auto e2 = st->blocks->allocate({'k', '2'}, 100, false);
  ASSERT_TRUE(e2.has_value());
  ASSERT_TRUE(st->blocks->commit((*e2)->block_id, 100).has_value());
  const auto counts = count_blocks_by_state(*st->index);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], 2u);
  const auto text = "\n" + body(handle_request(*st, "GET", "/v1/metrics", false));
  EXPECT_EQ(sample_value(text, "vantu_blocks_by_state{state=\"allocated\"}"), static_cast<double>(counts[0]));

  st->metrics->tcp_put_latency_us->observe(10);
  st->metrics->tcp_put_latency_us->observe(30);
  st->metrics->tcp_put_bytes_total->inc_by(500);
  const auto src = read_history_sources(*st);
  EXPECT_EQ(src.cumulative.tcp_put_count, 2u);
  EXPECT_DOUBLE_EQ(src.cumulative.tcp_put_sum, 40);
  EXPECT_EQ(src.cumulative.tcp_put_bytes, 500u);
  EXPECT_EQ(src.point.memory_total_bytes, 16u << 20);
  EXPECT_EQ(src.point.blocks_allocated, counts[0]);
  EXPECT_FALSE(src.has_drive_set);

  vantu::main_linux::history::sample_series(st->history->minute, *st);
  const auto s = st->history->minute.copy().at(0);
  EXPECT_EQ(s.tcp_put_ops, 2u);
  EXPECT_DOUBLE_EQ(s.tcp_put_latency_us, 20.0);
}

}  // namespace
