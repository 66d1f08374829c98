#include "server/src/admin_cli/admin_cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <utility>

#include "server/src/admin_cli/admin_cli_table.hpp"
#include "server/src/main_linux/commands.hpp"
#include "common/src/text.hpp"

namespace vantu::main_linux::admin_cli {

namespace {

constexpr std::size_t kReadyBodyLimit = 4096;

// ---- UTF-8 ----

// The scalar value at s[i] of a valid sequence, advancing i; nullopt for an invalid one.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, c = b0 & 0x0F, min = 0x800;
  else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, c = b0 & 0x07, min = 0x10000;
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  i += len;
  return c;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- output ----

// A failed write to standard output or standard error ends the command at once.
struct PrintFailure {
  std::string message;
};

class Printer {
 public:
  Printer(int fd, const char* name) : fd_(fd), name_(name) {}
  void write(std::string_view s) const {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw PrintFailure{fmt::format("failed printing to {}: {}", name_, os_error_text(errno))};
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void line(std::string_view s) const { write(std::string(s) + "\n"); }

 private:
  int fd_;
  const char* name_;
};

// What a server that closed an HTTP request without a word most likely is: a data address, whose
// admin port is the next one.
std::string no_answer_hint(const std::string& server) {
  const std::string url = base_url(server);
  std::string admin;
  const std::size_t host = url.find("://") + 3;
  const std::size_t colon = url.rfind(':');
  const std::size_t path = url.find('/', host);
  if (colon != std::string::npos && colon > host && url[colon - 1] != ':' && path == std::string::npos) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
    if (ec == std::errc() && end == url.data() + url.size() && port > 0 && port < 65535)
      admin = fmt::format(" ({}:{} if {} is a data address)", url.substr(0, colon), port + 1, server);
  }
  return fmt::format(
      "{} closed the connection without answering: vantu admin expects admin URLs such as http://host:9901, and a "
      "server's admin port is its data port plus one{}",
      server, admin);
}

struct Ctx {
  const std::vector<std::string>& servers;
  Printer out;
  Printer err;
  HttpLimits limits;
  bool failed = false;
  // Servers that closed the connection without a word: data addresses, most likely.
  std::vector<std::string> unanswered{};

  // A server's request failed.
  void failed_request(const std::string& server, const std::string& why) {
    failed = true;
    if (why == kNoAnswer && std::find(unanswered.begin(), unanswered.end(), server) == unanswered.end())
      unanswered.push_back(server);
  }
  void failure_line(const std::string& server, const std::string& why) {
    err.write(fmt::format("{}: {}\n", server, why));
    failed_request(server, why);
  }
  // The closing error: the fixed text, then a line for each server that did not answer in HTTP.
  std::string hinted(std::string text) const {
    for (const auto& s : unanswered) text += "\n" + no_answer_hint(s);
    return text;
  }
  vantu::Status finish() const {
    if (failed) return fail(hinted("one or more servers returned errors"));
    return {};
  }
};

// ---- requests ----

Answer<HttpResponse> get_ok(const std::string& url, const HttpLimits& limits) {
  HttpRequest req;
  req.url = url;
  auto r = http_request(req, limits);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299) return std::unexpected(fmt::format("http status: {}", r->status));
  return r;
}

template <class T>
Answer<T> decoded(Decoded<T> d) {
  if (!d) return std::unexpected("json: " + d.error());
  return std::move(*d);
}

// ---- commands ----

void render_table(Ctx& c, const std::vector<ResultRecord>& records) { c.out.line(result_table(records)); }

vantu::Status cmd_health(Ctx& c) {
  std::vector<ResultRecord> records;
  for (const auto& s : c.servers) {
    auto h = get_health(base_url(s), c.limits);
    if (h) {
      records.push_back({s, true, h->status});
    } else {
      records.push_back({s, false, h.error()});
      c.failed_request(s, h.error());
    }
  }
  render_table(c, records);
  return c.finish();
}

vantu::Status cmd_ready(Ctx& c) {
  std::vector<ResultRecord> records;
  for (const auto& s : c.servers) {
    auto r = get_ready(base_url(s), c.limits);
    if (!r) {
      records.push_back({s, false, r.error()});
      c.failed_request(s, r.error());
    } else if (r->status == 200) {
      records.push_back({s, true, "ready"});
    } else {
      records.push_back({s, false, not_ready_text(r->status, r->body)});
      c.failed = true;
    }
  }
  render_table(c, records);
  return c.finish();
}

std::uint64_t percent(std::uint64_t used, std::uint64_t total) {
  if (total == 0) return 0;
  // 128-bit so that byte counts near 2^64 cannot wrap.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(used) * 100 / total);
}

void print_detail(Ctx& c, const StatusResponse& s) {
  auto two = [](std::string_view title) {
    Table t = new_table();
    t.set_header({heading(title), heading("")});
    return t;
  };
  auto print = [&](const Table& t) { c.out.line(t.render()); };

  Table server = two("SERVER");
  server.add_row({"uptime", format_uptime(s.uptime_seconds)});
  print(server);

  Table mem = two("MEMORY");
  const std::uint64_t p = percent(s.memory.used_bytes, s.memory.total_bytes);
  mem.add_row({"used", fmt::format("{} / {}", format_bytes(s.memory.used_bytes), format_bytes(s.memory.total_bytes))});
  mem.add_row({"usage", fmt::format("{}  {}%", usage_bar(p), p)});
  mem.add_row({"slabs", fmt::format("{} / {}", format_count(s.memory.slabs_allocated), format_count(s.memory.slabs_total))});
  print(mem);

  if (s.storage) {
    const StorageStatus& st = *s.storage;
    Table t = two("STORAGE");
    const std::uint64_t q = percent(st.used_bytes_total, st.usable_bytes_total);
    t.add_row({"used", fmt::format("{} / {}", format_bytes(st.used_bytes_total), format_bytes(st.usable_bytes_total))});
    t.add_row({"usage", fmt::format("{}  {}%", usage_bar(q), q)});
    t.add_row({"raw", format_bytes(st.raw_bytes_total)});
    t.add_row({"devices", format_count(st.num_devices)});
    t.add_row({"block size", format_bytes(st.block_size_bytes)});
    t.add_row({"blocks", format_count(st.total_blocks)});
    print(t);
    if (!st.devices.empty()) {
      Table d = new_table();
      d.set_header({heading("ID", Align::right), heading("PATH"), heading("USED", Align::right),
                    heading("USABLE", Align::right), heading("FILL", Align::right)});
      for (const auto& dev : st.devices)
        d.add_row({Cell(std::to_string(dev.device_id), Align::right), dev.path, Cell(format_bytes(dev.used_bytes), Align::right),
                   Cell(format_bytes(dev.usable_bytes), Align::right),
                   Cell(fmt::format("{}%", percent(dev.used_bytes, dev.usable_bytes)), Align::right)});
      print(d);
    }
  }
  if (s.rdma) {
    Table t = two("RDMA");
    t.add_row({"connections", format_count(s.rdma->active_connections)});
    print(t);
  }
  Table blocks = two("BLOCKS");
  blocks.add_row({"total", format_count(s.blocks_total)});
  blocks.add_row({"persisted", format_count(s.blocks_persisted)});
  print(blocks);
}

vantu::Status cmd_status(Ctx& c, const admin::Status& flags) {
  enum class Mode { json, detail, summary };
  const Mode mode = flags.json ? Mode::json : flags.verbose ? Mode::detail : Mode::summary;
  const bool many = c.servers.size() > 1;
  struct Row {
    std::string server;
    std::optional<StatusResponse> status;
    std::string error;
  };
  std::vector<Row> rows;
  for (const auto& s : c.servers) {
    auto st = get_status(base_url(s), c.limits);
    if (!st) {
      if (mode == Mode::summary) {
        rows.push_back({s, std::nullopt, st.error()});
        c.failed_request(s, st.error());
      } else {
        c.failure_line(s, st.error());
      }
      continue;
    }
    switch (mode) {
      case Mode::json: {
        auto text = status_json(*st);
        if (!text) return fail(Error(text.error()).context("serialize status"));
        if (many) c.out.line(section_rule(s));
        c.out.line(*text);
        break;
      }
      case Mode::detail:
        if (many) c.out.write("\n");
        c.out.line(section_rule(s));
        print_detail(c, *st);
        break;
      case Mode::summary:
        rows.push_back({s, std::move(*st), {}});
        break;
    }
  }
  if (mode == Mode::summary && !rows.empty()) {
    Table t = new_table();
    t.set_header({heading("SERVER"), heading(""), heading("UPTIME", Align::right), heading("MEMORY"),
                  heading("USAGE", Align::right), heading("DRIVES", Align::right), heading("STORAGE", Align::right),
                  heading("BLOCKS", Align::right), heading("RDMA", Align::right)});
    for (const auto& r : rows) {
      if (!r.status) {
        t.add_row({r.server, Cell(red_dot(), Align::centre), "", truncate_cell(r.error), "", "", "", "", ""});
        continue;
      }
      const StatusResponse& s = *r.status;
      const std::uint64_t p = percent(s.memory.used_bytes, s.memory.total_bytes);
      std::string drives = s.storage ? format_count(s.storage->num_devices) : "0";
      std::string storage = grey_dash();
      if (s.storage && s.storage->usable_bytes_total != 0)
        storage = fmt::format("{} / {}  {}%", format_bytes(s.storage->used_bytes_total),
                              format_bytes(s.storage->usable_bytes_total),
                              percent(s.storage->used_bytes_total, s.storage->usable_bytes_total));
      const std::string blocks = format_count(s.storage ? s.storage->total_blocks : s.blocks_total);
      const std::string rdma = s.rdma && s.rdma->active_connections != 0 ? format_count(s.rdma->active_connections) : grey_dash();
      t.add_row({r.server, Cell(green_dot(), Align::centre), Cell(format_uptime(s.uptime_seconds), Align::right),
                 fmt::format("{} / {}", format_bytes(s.memory.used_bytes), format_bytes(s.memory.total_bytes)),
                 Cell(fmt::format("{}%", p), Align::right), Cell(drives, Align::right), Cell(storage, Align::right),
                 Cell(blocks, Align::right), Cell(rdma, Align::right)});
    }
    c.out.line(t.render());
  }
  return c.finish();
}

vantu::Status cmd_metrics(Ctx& c) {
  const bool many = c.servers.size() > 1;
  for (const auto& s : c.servers) {
    if (many) c.out.line(section_rule(s));
    auto body = get_metrics(base_url(s), c.limits);
    if (body) c.out.write(*body);
    else c.failure_line(s, body.error());
  }
  return c.finish();
}

vantu::Status cmd_drives_failed(Ctx& c, const admin::DrivesFailed& flags) {
  const bool many = c.servers.size() > 1;
  struct Entry {
    std::string server;
    std::optional<std::vector<FailedDevice>> drives;
    std::string error;
  };
  std::vector<Entry> entries;
  bool any_drive = false;
  for (const auto& s : c.servers) {
    auto d = get_failed_drives(base_url(s), c.limits);
    if (flags.json) {
      if (!d) {
        c.failure_line(s, d.error());
        continue;
      }
      auto text = failed_devices_json(*d);
      if (!text) return fail(Error(text.error()).context("serialize drives"));
      if (many) c.out.line(section_rule(s));
      c.out.line(*text);
      continue;
    }
    if (d) {
      any_drive = any_drive || !d->empty();
      entries.push_back({s, std::move(*d), {}});
    } else {
      entries.push_back({s, std::nullopt, d.error()});
      c.failed_request(s, d.error());
    }
  }
  if (flags.json) return c.finish();
  if (!c.failed && !any_drive) {
    c.out.line(fmt::format("{} no failed drives", paint(Paint::green, "✓")));
    return c.finish();
  }
  Table t = new_table();
  t.set_header({heading("SERVER"), heading("DEVICE", Align::right), heading("FAILURES", Align::right),
                heading("FIRST", Align::right), heading("LAST", Align::right), heading("STATUS")});
  for (const auto& e : entries) {
    if (!e.drives) {
      t.add_row({e.server, "", "", "", "", paint(Paint::red, fmt::format("{} {}", red_dot(), truncate_cell(e.error)))});
      continue;
    }
    if (e.drives->empty()) {
      t.add_row({e.server, "", "", "", "", paint(Paint::green, "✓ clean")});
      continue;
    }
    bool first = true;
    for (const auto& f : *e.drives) {
      t.add_row({first ? e.server : std::string(), Cell(std::to_string(f.device_id), Align::right),
                 Cell(std::to_string(f.failure_count), Align::right), Cell(std::to_string(f.first_failed_at), Align::right),
                 Cell(std::to_string(f.last_failed_at), Align::right),
                 f.blacklisted ? paint(Paint::bold_red, "BLACKLISTED") : paint(Paint::yellow, "active")});
      first = false;
    }
  }
  c.out.line(t.render());
  return c.finish();
}

vantu::Status cmd_drives_reset(Ctx& c, const admin::DrivesReset& r) {
  if (c.servers.size() != 1)
    return fail(fmt::format("reset requires exactly one server; got {} — pass --servers <one>", c.servers.size()));
  auto outcome = reset_drive_request(base_url(c.servers.front()), r.device_id, r.secure, c.limits);
  if (!outcome) {
    c.failed_request(c.servers.front(), outcome.error());
    return fail(c.hinted(fmt::format("admin request failed: {}", outcome.error())));
  }
  return std::visit(
      [&](const auto& o) -> vantu::Status {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ResetOutcome::Reset>) {
          c.out.line(fmt::format("{} device {} reset", paint(Paint::green, "✓"), o.response.device_id));
          return {};
        } else if constexpr (std::is_same_v<T, ResetOutcome::Refused>) {
          return fail(fmt::format("reset failed: {}", o.error));
        } else if constexpr (std::is_same_v<T, ResetOutcome::NotFound>) {
          return fail(fmt::format("device {} not found", r.device_id));
        } else {
          return fail(fmt::format("admin request failed: http status: {}", o.code));
        }
      },
      outcome->value);
}

}  // namespace

// ---- server list ----

std::string base_url(std::string_view server) {
  const bool has_scheme = server.starts_with("http://") || server.starts_with("https://");
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return has_scheme ? std::string(server) : "http://" + std::string(server);
}

std::string_view trim_unicode_space(std::string_view s) {
  // Leading: step forward over spaces.
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t j = b;
    auto c = next_scalar(s, j);
    if (!c || !is_space(*c)) break;
    b = j;
  }
  // Trailing: the end of the last non-space scalar.
  std::size_t e = b;
  for (std::size_t i = b; i < s.size();) {
    auto c = next_scalar(s, i);
    if (!c) {
      ++i;  // an invalid byte is not space
      e = i;
      continue;
    }
    if (!is_space(*c)) e = i;
  }
  return s.substr(b, e - b);
}

std::vector<std::string> resolve_servers_from(std::optional<std::string> servers, ServerEnv env) {
  std::string text;
  if (servers) {
    text = std::move(*servers);
  } else if (const char* v = env("VANTU_SERVERS"); v != nullptr && vantu::text::valid_utf8(v)) {
    text = v;
  } else {
    text = "http://127.0.0.1:9901";
  }
  std::vector<std::string> out;
  std::string_view rest = text;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_space(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> resolve_servers(std::optional<std::string> servers) {
  return resolve_servers_from(std::move(servers), [](const char* n) -> const char* { return std::getenv(n); });
}

// ---- requests ----

Answer<HealthResponse> get_health(const std::string& base, const HttpLimits& limits) {
  auto r = get_ok(base + "/v1/health", limits);
  if (!r) return std::unexpected(r.error());
  return decoded(decode_health(r->body));
}

Answer<ReadyAnswer> get_ready(const std::string& base, const HttpLimits& limits) {
  HttpRequest req;
  req.url = base + "/v1/ready";
  req.body_limit = kReadyBodyLimit;
  req.keep_over_limit = true;
  auto r = http_request(req, limits);
  if (!r) return std::unexpected(r.error());
  ReadyAnswer a{r->status, {}};
  if (!r->over_limit && vantu::text::valid_utf8(r->body)) a.body = std::move(r->body);
  return a;
}

Answer<StatusResponse> get_status(const std::string& base, const HttpLimits& limits) {
  auto r = get_ok(base + "/v1/status", limits);
  if (!r) return std::unexpected(r.error());
  return decoded(decode_status(r->body));
}

Answer<std::string> get_metrics(const std::string& base, const HttpLimits& limits) {
  auto r = get_ok(base + "/v1/metrics", limits);
  if (!r) return std::unexpected(r.error());
  return std::move(r->body);
}

Answer<std::vector<FailedDevice>> get_failed_drives(const std::string& base, const HttpLimits& limits) {
  auto r = get_ok(base + "/v1/drives/failed", limits);
  if (!r) return std::unexpected(r.error());
  return decoded(decode_failed_devices(r->body));
}

Answer<ResetOutcome> reset_drive_request(const std::string& base, std::uint32_t device_id, bool secure,
                                         const HttpLimits& limits) {
  HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("{}/v1/drives/{}/reset{}", base, device_id, secure ? "?secure=true" : "");
  req.headers.emplace_back("X-Requested-With", "vantu-admin");
  // The server answers when the reset is done: with --secure it zeroes the whole drive first.
  req.await_work = true;
  auto r = http_request(req, limits);
  if (!r) return std::unexpected(r.error());
  if (r->status == 200) {
    auto ok = decode_reset(r->body);
    if (!ok) return std::unexpected("json: " + ok.error());
    return ResetOutcome{ResetOutcome::Reset{std::move(*ok)}};
  }
  if (auto e = decode_error(r->body)) return ResetOutcome{ResetOutcome::Refused{std::move(e->error)}};
  if (r->status == 404) return ResetOutcome{ResetOutcome::NotFound{}};
  return ResetOutcome{ResetOutcome::Status{r->status}};
}

std::string not_ready_text(unsigned status, std::string_view body) {
  const std::string_view t = trim_unicode_space(body);
  const bool printable = !t.empty() && t.size() <= 60 &&
                         std::all_of(t.begin(), t.end(), [](char ch) { return ch >= 32 && ch <= 126; });
  if (printable) return fmt::format("not ready ({} {})", status, t);
  return fmt::format("not ready ({})", status);
}

// ---- the command ----

vantu::Status run_with(AdminSubcommand command, std::vector<std::string> servers, const RunIo& io) {
  if (servers.empty()) return fail("no servers configured (set --servers or VANTU_SERVERS)");
  Ctx c{servers, Printer(io.out_fd, "stdout"), Printer(io.err_fd, "stderr"), io.limits};
  try {
    return std::visit(
        [&](auto& cmd) -> vantu::Status {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, admin::Health>) return cmd_health(c);
          else if constexpr (std::is_same_v<T, admin::Ready>) return cmd_ready(c);
          else if constexpr (std::is_same_v<T, admin::Status>) return cmd_status(c, cmd);
          else if constexpr (std::is_same_v<T, admin::Metrics>) return cmd_metrics(c);
          else
            return std::visit(
                [&](auto& d) -> vantu::Status {
                  using D = std::decay_t<decltype(d)>;
                  if constexpr (std::is_same_v<D, admin::DrivesFailed>) return cmd_drives_failed(c, d);
                  else return cmd_drives_reset(c, d);
                },
                cmd.command);
        },
        command);
  } catch (const PrintFailure& f) {
    return fail(Error(f.message).context("admin task panicked"));
  }
}

vantu::Status run(AdminSubcommand command, std::vector<std::string> servers) {
  return run_with(std::move(command), std::move(servers), RunIo{});
}

}  // namespace vantu::main_linux::admin_cli
