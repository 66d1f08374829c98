/*
 * These tests drive the logger from directive string to written bytes. Filter::parse results are
 * checked for what they enable and for targets that match nothing, then the text and JSON
 * formatters are compared with exact lines for a fixed time. The sink tests send events through
 * pipes and a pseudo-terminal and read back what arrived, including from several threads at once.
 * The span test follows the per-thread span stack into both the JSON line and the captured
 * records. Several tests change process-wide state (the installed logger, NO_COLOR, standard
 * error) and put it back or clear it at their end, so they must not run concurrently in one
 * process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/src/log.hpp"
#include "common/src/log_filter.hpp"
#include "common/src/log_sinks.hpp"

using namespace vantu::log;

namespace {
// 2026-01-02T03:04:05.123456789Z
constexpr std::int64_t kT = 1767323045LL * 1'000'000'000 + 123'456'789;
}  // namespace

// The most specific matching directive decides, whatever levels the broader ones allow. With
// "error,vantu::storage=warn,vantu::storage::jbof=info", the jbof target matches all three and
// gets info, while its sibling vantu::storage::file stops at warn and refuses an info event. A
// target also covers everything nested below it, but only across "::", so vantu::storage does not
// cover vantu::storagex.
TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"info", Level::Info, "vantu::storage", true},
      {"info", Level::Debug, "vantu::storage", false},  // debug is never written
      {"warn", Level::Info, "vantu", false},
      {"warn", Level::Warn, "vantu", true},
      {"error", Level::Warn, "x", false},
      {"off", Level::Error, "x", false},
      {"vantu_client=info,vantu_nixl=info", Level::Info, "vantu_client::engine", true},
      {"vantu_client=info,vantu_nixl=info", Level::Info, "vantu_nixl", true},
      {"vantu_client=info,vantu_nixl=info", Level::Error, "vantu::storage", false},  // no default: off
      {"vantu=warn", Level::Info, "vantu_client", false},                            // module boundary
      {"info,vantu=warn", Level::Info, "vantu_client", true},
      {"info,vantu::storage=error", Level::Warn, "vantu::storage::jbof", false},
      {"info,vantu::storage=error", Level::Warn, "vantu::storagex", true},
      {"error,vantu::storage=warn,vantu::storage::jbof=info", Level::Info, "vantu::storage::jbof", true},
      {"error,vantu::storage=warn,vantu::storage::jbof=info", Level::Info, "vantu::storage::file", false},
      {"vantu::x", Level::Info, "vantu::x", true},  // a bare target enables every level
      {"INFO", Level::Info, "a", true},
      {"a=warn,a=info", Level::Info, "a", true},  // the later directive wins
      {" warn , a = info ", Level::Info, "a", true},
      {"", Level::Error, "a", false},
  };
  for (const auto& c : cases) {
    // parse yields an optional-like result, so the ASSERT has to come before the dereference
    // below.
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.directives << " / " << c.target;
  }
}

// A malformed directive makes the whole parse fail, whereas an unknown bare word such as
// "nonsense" parses as a target. asks_below_info therefore has to tell a real request for debug or
// trace from a bare target that matches no event.
TEST(LogFilter, RejectsBadDirectivesAndFlagsVerboseOnes) {
  for (const char* bad : {"a=loud", "a b=info", "=info", "a[span]=info"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
  EXPECT_TRUE(Filter::parse("debug")->asks_below_info());
  EXPECT_TRUE(Filter::parse("info,vantu::x=trace")->asks_below_info());
  EXPECT_FALSE(Filter::parse("info,vantu::x=warn")->asks_below_info());
  EXPECT_FALSE(Filter::parse("nonsense")->asks_below_info());  // matches nothing, so asks for nothing
}

// A directive is foreign when its target lies outside the program's own module roots. The last row
// names the same foreign target twice and expects it once, so the list holds no duplicates; the
// row before it shows that the order of the directives is kept.
TEST(LogFilter, DirectivesNoEventCanMatchAreNamedWithTheLevelNames) {
  struct Case {
    const char* directives;
    std::vector<std::string> foreign;
  };
  const Case cases[] = {
      {"info", {}},
      {"info,vantu::storage=warn,vantu_client,vantu_router::proxy=error,vantu_nixl=info", {}},
      {"nonsense", {"nonsense"}},
      {"verbose", {"verbose"}},
      {"info,vantux=warn,vantu_clients", {"vantux", "vantu_clients"}},
      {"storage::jbof=warn,storage::jbof=info", {"storage::jbof"}},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->foreign_targets(), c.foreign) << c.directives;
    EXPECT_EQ(f->foreign_target_warning().empty(), c.foreign.empty()) << c.directives;
  }
  EXPECT_EQ(Filter::parse("verbose")->foreign_target_warning(),
            "warning: log filter 'verbose': 'verbose' names no target that events of this program carry, so it "
            "matches nothing (a misspelt level?); the level names are off, error, warn, info, debug and trace");
  // With several foreign targets the names are joined by commas and the verb becomes plural, where
  // the single-target text above says "names".
  EXPECT_NE(Filter::parse("a,b=info")->foreign_target_warning().find("'a', 'b' name no target"), std::string::npos);
  // The filter itself keeps its meaning: the misspelt directive still matches nothing.
  EXPECT_FALSE(Filter::parse("verbose")->enabled(Level::Error, "vantu::main_linux"));
}

// kT ends in 789 nanoseconds, which are cut off and not rounded: the result is .123456, where
// rounding would give .123457. Time zero checks that the fraction keeps its six digits.
TEST(LogFormat, Rfc3339Micros) {
  EXPECT_EQ(rfc3339_micros(kT), "2026-01-02T03:04:05.123456Z");
  EXPECT_EQ(rfc3339_micros(0), "1970-01-01T00:00:00.000000Z");
}

// The level is right-aligned to five columns, so WARN and INFO follow two spaces and ERROR only
// one. String values are quoted, while numbers and booleans stand bare.
TEST(LogFormat, TextLine) {
  Field fields[] = {{"path", "/dev/x y"}, {"n", 7}, {"ok", true}};
  Event e{Level::Warn, "vantu::storage::jbof", "drive slow", fields};
  EXPECT_EQ(format_text(e, kT, false),
            "2026-01-02T03:04:05.123456Z  WARN vantu::storage::jbof: drive slow path=\"/dev/x y\" n=7 ok=true\n");
  std::string coloured = format_text(e, kT, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("drive slow"), std::string::npos);
  Event plain{Level::Info, "t", "m", {}};
  EXPECT_EQ(format_text(plain, kT, false), "2026-01-02T03:04:05.123456Z  INFO t: m\n");
  Event err{Level::Error, "t", "m", {}};
  EXPECT_EQ(format_text(err, kT, false), "2026-01-02T03:04:05.123456Z ERROR t: m\n");
}

// The "weird" value packs the hard cases into six bytes: a quote, a backslash, a newline, a
// control character and 0xFF, which is not valid UTF-8. The explicit length 6 fixes the view's
// size independently of any terminator.
TEST(LogFormat, JsonLineKeyOrderAndValues) {
  Field fields[] = {{"addr", "127.0.0.1:5"}, {"count", std::uint64_t{3}}, {"delta", -2}, {"ratio", 0.5}, {"up", false},
                    {"weird", std::string_view("q\"\\\n\x01\xff", 6)}, {"nan", std::numeric_limits<double>::quiet_NaN()}};
  Event e{Level::Info, "vantu_router::proxy", "routed \"x\"", fields};
  std::string line = format_json(e, kT);
  ASSERT_EQ(line.back(), '\n');
  // The only newline is the terminator. The one inside "weird" must come out escaped, otherwise a
  // reader that splits on newlines would see two broken records.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(line.starts_with(
      "{\"timestamp\":\"2026-01-02T03:04:05.123456Z\",\"level\":\"INFO\",\"fields\":{\"message\":\"routed \\\"x\\\"\",\"addr\""));
  EXPECT_TRUE(line.ends_with(",\"target\":\"vantu_router::proxy\"}\n"));

  // ordered_json keeps the keys as they appear in the text; plain nlohmann::json sorts them, which
  // would make the order checks below meaningless.
  auto j = nlohmann::ordered_json::parse(line);  // a real parser must accept it
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  std::vector<std::string> field_keys;
  for (auto it = j["fields"].begin(); it != j["fields"].end(); ++it) field_keys.push_back(it.key());
  EXPECT_EQ(field_keys, (std::vector<std::string>{"message", "addr", "count", "delta", "ratio", "up", "weird", "nan"}));
  EXPECT_EQ(j["fields"]["count"], 3);
  EXPECT_EQ(j["fields"]["delta"], -2);
  EXPECT_EQ(j["fields"]["ratio"], 0.5);
  EXPECT_EQ(j["fields"]["up"], false);
  // The byte 0xFF comes back as EF BF BD, the UTF-8 form of the replacement character U+FFFD, and
  // everything before it survives the round trip.
  EXPECT_EQ(j["fields"]["weird"], "q\"\\\n\x01\xEF\xBF\xBD");
  // JSON has no NaN, so the field is kept with the value null instead of being dropped.
  EXPECT_TRUE(j["fields"]["nan"].is_null());
  // JSON level names carry no padding, unlike the aligned column of the text format.
  for (Level l : {Level::Error, Level::Warn}) {
    Event x{l, "t", "m", {}};
    auto jj = nlohmann::json::parse(format_json(x, kT));
    EXPECT_EQ(jj["level"], l == Level::Error ? "ERROR" : "WARN");
  }
}

// An empty NO_COLOR counts the same as an unset one. The variable is left unset at the end so that
// later tests start from a known state.
TEST(LogFormat, ColourFollowsNoColorOnly) {
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_from_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_from_env());
  ::unsetenv("NO_COLOR");
}

// The commands' standard-error text logger: escapes unless NO_COLOR is non-empty, on a terminal
// and through a pipe alike.
TEST(LogSinks, StderrTextSinkColoursUnlessNoColorIsSet) {
  // A pseudo-terminal stands in for a real one: what is written to the tty side can be read from
  // the master. grantpt and unlockpt have to succeed before the tty side is opened, and O_NOCTTY
  // keeps it from becoming the process's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  struct Case {
    bool terminal;
    const char* no_color;  // null: unset
    bool coloured;
  };
  const Case cases[] = {
      {false, nullptr, true}, {false, "", true}, {false, "1", false},
      {true, nullptr, true},  {true, "", true},  {true, "1", false},
  };
  // Keeps a second descriptor for the real standard error, which each round restores right after
  // its single write so that failure messages do not end up in the pipe or the pseudo-terminal.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.terminal ? "terminal" : "pipe") << ", NO_COLOR "
                                      << (c.no_color ? std::string("\"") + c.no_color + "\"" : std::string("unset")));
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
    else ::unsetenv("NO_COLOR");
    int p[2] = {-1, -1};
    ASSERT_EQ(::pipe(p), 0);
    const int out = c.terminal ? tty : p[1];
    const int in = c.terminal ? master : p[0];
    ASSERT_EQ(::dup2(out, STDERR_FILENO), STDERR_FILENO);
    auto sink = stderr_text_sink(Filter::level(Threshold::Info));
    Field fields[] = {{"k", 1}};
    sink->write(Event{Level::Warn, "vantu::t", "careful", fields});
    ::dup2(saved, STDERR_FILENO);
    std::string got;
    char buf[512];
    // This process still holds the pipe's write end and the tty open, so end of file cannot end
    // the loop. It stops at the first newline, and the five-second poll keeps a missing line from
    // hanging the test.
    pollfd pf{in, POLLIN, 0};
    while (got.find('\n') == std::string::npos && ::poll(&pf, 1, 5000) == 1) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_NE(got.find("careful"), std::string::npos) << got;
    EXPECT_EQ(got.find("\x1b[") != std::string::npos, c.coloured) << got;
  }
  ::unsetenv("NO_COLOR");
  ::close(saved);
  ::close(tty);
  ::close(master);
}

// Both descriptor sinks share one pipe and do not own it, so the test closes the write end itself;
// without that the read loop would never see end of file. The few short lines fit in the pipe's
// buffer, which is why reading can wait until all of them are written.
TEST(LogSinks, FdSinkWritesFilteredLinesAndTeeFansOut) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto text = std::make_shared<FdSink>(p[1], false, Format::Text, false, *Filter::parse("warn"));
  // Colour is requested here on purpose: the later check for a missing escape shows that the JSON
  // format ignores the flag.
  auto json = std::make_shared<FdSink>(p[1], false, Format::Json, true, *Filter::parse("info"));
  auto capture = std::make_shared<CaptureSink>();
  TeeSink tee({text, json});
  // The tee is enabled as soon as one inner sink is. Info passes through json although text
  // refuses it, so the tee must still ask each sink before handing the event on.
  EXPECT_TRUE(tee.enabled(Level::Info, "x"));
  EXPECT_FALSE(text->enabled(Level::Info, "x"));
  replace_for_test(std::make_shared<TeeSink>(std::vector<std::shared_ptr<Sink>>{text, json, capture}));
  info("vantu::t", "hello", {{"k", 1}});
  warn("vantu::t", "careful");
  write(Level::Debug, "vantu::t", "never");
  ::close(p[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  std::vector<std::string> lines;
  for (std::size_t s = 0, e; (e = got.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(got.substr(s, e - s));
  ASSERT_EQ(lines.size(), 3u) << got;  // info: json only; warn: text and json
  EXPECT_TRUE(lines[0].starts_with("{"));
  EXPECT_NE(lines[0].find("\"hello\""), std::string::npos);
  EXPECT_EQ(lines[0].find("\x1b"), std::string::npos);  // JSON is never coloured
  EXPECT_NE(lines[1].find(" WARN vantu::t: careful"), std::string::npos);
  EXPECT_NE(lines[2].find("\"careful\""), std::string::npos);
  EXPECT_EQ(capture->count("never"), 0u);
  EXPECT_EQ(capture->count("hello"), 1u);
  // Removes the tee from the process-wide logger, since its sinks refer to a descriptor that is
  // already closed.
  replace_for_test(nullptr);
}

// Lines from many threads through a pipe, short ones (written side by side) mixed with ones
// longer than the pipe's atomic write size: every line must come out whole.
TEST(LogSinks, FdSinkKeepsConcurrentLinesWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  // The reader must run alongside the writers. Each thread sends 40 messages of 20000 bytes and
  // 160 of 200, so the six produce about 5 MB, far more than a pipe holds, and they would block
  // for good without it.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    // The sink owns the write end, so leaving this scope closes it. Only then does the reader get
    // end of file, which is why reader.join() stands after the block; `got` is read only after
    // that join.
    FdSink sink(p[1], true, Format::Json, false, Filter::level(Threshold::Info));
    constexpr int kThreads = 6, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < kLines; ++i) {
          // Every fifth line is about five times the pipe's atomic write size.
          const std::string msg(i % 5 == 0 ? 20000 : 200, static_cast<char>('a' + t));
          const Field fields[] = {{"i", i}};
          sink.write(Event{Level::Info, "vantu::t", msg, fields});
        }
      });
    for (auto& w : writers) w.join();
  }  // closes the pipe's writing end
  reader.join();
  ::close(p[0]);
  std::map<char, int> lines;
  for (std::size_t s = 0, e; (e = got.find('\n', s)) != std::string::npos; s = e + 1) {
    // The last argument turns off exceptions: a cut line gives a discarded value that the next
    // check can report with its text.
    auto j = nlohmann::json::parse(got.substr(s, e - s), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "a line was cut: " << got.substr(s, std::min<std::size_t>(e - s, 200));
    const std::string msg = j["fields"]["message"].get<std::string>();
    ASSERT_FALSE(msg.empty());
    // Each thread writes one letter of its own, so a second letter in a message would mean that
    // two lines were mixed. The length is checked against the field `i`, which catches a line that
    // lost bytes yet still parses.
    EXPECT_EQ(msg.find_first_not_of(msg[0]), std::string::npos);
    EXPECT_EQ(msg.size(), j["fields"]["i"].get<int>() % 5 == 0 ? 20000u : 200u);
    ++lines[msg[0]];
  }
  EXPECT_EQ(lines.size(), 6u);
  for (const auto& [c, n] : lines) EXPECT_EQ(n, 200) << c;
}

// Events written inside spans carry the innermost span and the whole stack, outermost first;
// spans left out of order, or on another thread, leave every other event as it should be.
TEST(LogSpans, JsonLinesCarryTheSpanStack) {
  auto capture = std::make_shared<CaptureSink>();
  replace_for_test(capture);
  struct Captured {
    std::string message;
    std::string json;  // the event as the JSON logger writes it
  };
  std::vector<Captured> lines;
  // Sends the event through the installed logger and also formats an equal one from current_span()
  // at the fixed time kT, so the JSON tail can be compared exactly while `capture` keeps what a
  // sink saw.
  auto emit = [&](std::string_view message) {
    // The JSON form of exactly what a sink receives for this event on this thread.
    info("vantu::t", message, {{"k", 1}});
    const Field f[] = {{"k", 1}};
    lines.push_back({std::string(message), format_json(Event{Level::Info, "vantu::t", message, f, current_span()}, kT)});
  };
  emit("outside");
  {
    Span outer("vantu.client.get", {{"server", "127.0.0.1:9900"}, {"key_len", std::uint64_t{5}}});
    emit("in outer");
    {
      Span inner("vantu.client.put", {{"server", "s\"2"}, {"key_len", 3}, {"data_len", std::uint64_t{0}}});
      emit("in both");
      // Leaving the outer span first must remove just its own entry and leave the inner one as
      // innermost. When the inner one then ends, the stack is empty although the `outer` object
      // still exists, which "after inner" checks.
      outer.exit();  // left before the inner one
      emit("inner only");
    }
    emit("after inner");
    // The span stack belongs to a thread, so this event must carry no span even though it is
    // joined at a point where `outer` is still in scope. It bypasses emit and so does not appear
    // in `lines`.
    std::thread([&] { info("vantu::t", "other thread"); }).join();
  }
  emit("after all");
  replace_for_test(nullptr);

  // In a span object the name follows the fields, and numbers stay unquoted whether they were
  // given as int or as uint64_t.
  const std::string get = R"({"server":"127.0.0.1:9900","key_len":5,"name":"vantu.client.get"})";
  const std::string put = R"({"server":"s\"2","key_len":3,"data_len":0,"name":"vantu.client.put"})";
  const std::map<std::string, std::string> tails = {
      {"outside", ""},
      {"in outer", ",\"span\":" + get + ",\"spans\":[" + get + "]"},
      {"in both", ",\"span\":" + put + ",\"spans\":[" + get + "," + put + "]"},
      {"inner only", ",\"span\":" + put + ",\"spans\":[" + put + "]"},
      {"after inner", ""},
      {"after all", ""},
  };
  ASSERT_EQ(lines.size(), tails.size());
  for (const auto& l : lines) {
    SCOPED_TRACE(l.message);
    // Matching the whole end of the line also proves absence: outside a span the object closes
    // right after "target", with no empty "span" or "spans" key.
    EXPECT_TRUE(l.json.ends_with(",\"target\":\"vantu::t\"" + tails.at(l.message) + "}\n")) << l.json;
    auto j = nlohmann::ordered_json::parse(l.json);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want{"timestamp", "level", "fields", "target"};
    if (!tails.at(l.message).empty()) want.insert(want.end(), {"span", "spans"});
    EXPECT_EQ(keys, want);
  }

  // What a sink received: the same stacks, and none on the thread that entered no span.
  std::map<std::string, std::vector<std::string>> stacks;
  for (const auto& r : capture->records()) {
    std::vector<std::string> names;
    for (const auto& s : r.spans) names.push_back(s.name);
    stacks[r.message] = names;
  }
  EXPECT_EQ(stacks["outside"], std::vector<std::string>{});
  EXPECT_EQ(stacks["in both"], (std::vector<std::string>{"vantu.client.get", "vantu.client.put"}));
  EXPECT_EQ(stacks["inner only"], std::vector<std::string>{"vantu.client.put"});
  EXPECT_EQ(stacks["other thread"], std::vector<std::string>{});
  EXPECT_EQ(stacks["after all"], std::vector<std::string>{});
  auto rec = capture->records();
  auto in_outer = std::find_if(rec.begin(), rec.end(), [](auto& r) { return r.message == "in outer"; });
  ASSERT_NE(in_outer, rec.end());
  ASSERT_EQ(in_outer->spans.size(), 1u);
  // The capture sink stores field values as text, so the number 5 is compared as "5".
  EXPECT_EQ(in_outer->spans[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"server", "127.0.0.1:9900"}, {"key_len", "5"}}));
  EXPECT_EQ(current_span(), nullptr);
}
