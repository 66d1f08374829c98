// The expected state of the concurrency checker: values derived from (key, version, length), the
// history of every write and delete with its start and end on one logical clock, and the verdict
// on each read: one whole version that may be visible then, bytes of two or more versions (mixed),
// bytes of no version or of one that must not be visible (wrong), or a miss that nothing explains
// (lost).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace vantu::e2e::checker {

// ---- values ---------------------------------------------------------------------------------------

// Every 4 KiB page of a value starts with a 32-byte stamp (a check word, then key id and page
// index, version and length) and goes on with words of a generator seeded by the value: a page
// names its version on its own, so a read made of pieces of several versions can be taken apart.
inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint64_t kWordsPerPage = kPage / 8;
inline constexpr std::uint64_t kStamp = 32;

inline std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct ValueId {
  std::uint32_t key = 0;
  std::uint64_t version = 0;
  std::uint64_t len = 0;
  bool operator==(const ValueId&) const = default;
  bool operator<(const ValueId& o) const { return std::tie(key, version, len) < std::tie(o.key, o.version, o.len); }
};

inline std::uint64_t value_seed(const ValueId& id) {
  return mix64((std::uint64_t{id.key} << 40) ^ mix64(id.version) ^ (id.len * 0x2545f4914f6cdd1dull));
}

// Word `w` of the value (bytes 8w .. 8w+7, little-endian).
inline std::uint64_t value_word(const ValueId& id, std::uint64_t seed, std::uint64_t w) {
  const std::uint64_t page = w / kWordsPerPage;
  switch (w % kWordsPerPage) {
    case 0: return mix64(seed ^ (page * 0x9e3779b97f4a7c15ull));
    case 1: return (std::uint64_t{id.key} << 32) | (page & 0xffffffffull);
    case 2: return id.version;
    case 3: return id.len;
    default: return mix64(seed + w);
  }
}

inline void fill_value(const ValueId& id, std::uint8_t* out) {
  const std::uint64_t seed = value_seed(id);
  const std::uint64_t words = id.len / 8;
  for (std::uint64_t w = 0; w < words; ++w) {
    const std::uint64_t v = value_word(id, seed, w);
    std::memcpy(out + w * 8, &v, 8);
  }
  if (const std::uint64_t rest = id.len % 8) {
    const std::uint64_t v = value_word(id, seed, words);
    std::memcpy(out + words * 8, &v, rest);
  }
}

inline std::vector<std::uint8_t> make_value(const ValueId& id) {
  std::vector<std::uint8_t> v(id.len);
  fill_value(id, v.data());
  return v;
}

// How many bytes of `b` from `from` on (up to `to`) equal the value's bytes at the same offsets;
// a value has no bytes at or past its length.
inline std::uint64_t match_run(const ValueId& id, const std::uint8_t* b, std::uint64_t from, std::uint64_t to) {
  to = std::min(to, id.len);
  if (from >= to) return 0;
  const std::uint64_t seed = value_seed(id);
  std::uint64_t at = from;
  while (at < to) {
    const std::uint64_t w = at / 8, in = at % 8;
    const std::uint64_t n = std::min<std::uint64_t>(8 - in, to - at);
    const std::uint64_t want = value_word(id, seed, w) >> (8 * in);
    std::uint64_t got = 0;
    std::memcpy(&got, b + at, n);
    const std::uint64_t mask = n == 8 ? ~0ull : (1ull << (8 * n)) - 1;
    const std::uint64_t diff = (got ^ want) & mask;
    if (diff == 0) {
      at += n;
      continue;
    }
    at += static_cast<std::uint64_t>(std::countr_zero(diff)) / 8;
    break;
  }
  return at - from;
}

// The stamp of the page that starts at `page_start` when at least the stamp's bytes are there.
// The check word is not required: a page whose first bytes came from another version still names
// the version of the rest.
inline std::optional<ValueId> read_stamp(const std::uint8_t* b, std::uint64_t n, std::uint64_t page_start) {
  if (page_start + kStamp > n) return std::nullopt;
  std::uint64_t w[4];
  std::memcpy(w, b + page_start, sizeof w);
  ValueId id{static_cast<std::uint32_t>(w[1] >> 32), w[2], w[3]};
  if ((w[1] & 0xffffffffull) != ((page_start / kPage) & 0xffffffffull)) return std::nullopt;
  return id;
}

// The stamp of another key's value at `page_start`, when the words after it are that value's too
// (up to 32 bytes, as many as the read and the value hold): a stray stamp-like run is not named.
inline std::optional<ValueId> foreign_stamp(const std::uint8_t* b, std::uint64_t n, std::uint64_t page_start,
                                            std::uint32_t key) {
  auto st = read_stamp(b, n, page_start);
  if (!st || st->key == key || st->key == 0 || st->version == 0 || st->len < page_start + kStamp) return std::nullopt;
  const std::uint64_t to = std::min({n, st->len, page_start + 2 * kStamp});
  if (match_run(*st, b, page_start + 8, to) != to - page_start - 8) return std::nullopt;
  return st;
}

// ---- verdicts on the bytes of one read --------------------------------------------------------------

struct Segment {
  std::uint64_t from = 0, to = 0;
  std::optional<ValueId> id;  // none: bytes of no known version of the key
  bool zeros = false;         // foreign bytes that are all zero
  std::optional<ValueId> foreign_stamp;  // foreign bytes stamped as another key's value
};

struct Shape {
  enum class Kind { Whole, Window, Mixed, Wrong } kind = Kind::Wrong;
  std::optional<ValueId> id;  // Whole and Window
  // Whole and Window reads shorter than a stamp: every version the bytes could be (short values
  // of one key can agree byte for byte).
  std::vector<ValueId> alternatives;
  std::vector<Segment> segments;
  std::string detail;
};

// Takes apart `n` bytes read for key `key`: `whole` reads must be one value exactly, window reads
// (offset 0, a length of the caller's choosing) a prefix of one. `known` answers whether a
// (version, length) was ever written for the key; `recent` lists versions to try where no stamp
// names one.
template <class Known>
Shape classify(const std::uint8_t* b, std::uint64_t n, std::uint32_t key, bool whole, Known&& known,
               const std::vector<ValueId>& recent) {
  Shape s;
  // Stamps in the read name the candidates first.
  std::set<ValueId> stamped;
  for (std::uint64_t p = 0; p < n; p += kPage)
    if (auto id = read_stamp(b, n, p); id && id->key == key && known(*id)) stamped.insert(*id);
  std::vector<ValueId> cands(stamped.begin(), stamped.end());
  for (const auto& r : recent)
    if (!stamped.contains(r)) cands.push_back(r);

  std::uint64_t pos = 0;
  std::optional<ValueId> last;
  while (pos < n) {
    std::optional<ValueId> best;
    std::uint64_t best_run = 0;
    // Of two versions that match as far, the one of the read's length wins: a read shorter than a
    // stamp may begin as a longer version does by chance.
    auto fits = [&](const ValueId& c) { return whole ? c.len == n : c.len >= n; };
    auto consider = [&](const ValueId& c) {
      const std::uint64_t r = match_run(c, b, pos, n);
      if (r > best_run || (best && r == best_run && r != 0 && fits(c) && !fits(*best))) {
        best_run = r;
        best = c;
      }
    };
    auto done = [&] { return best && best_run == n - pos && fits(*best); };
    if (last) consider(*last);
    if (auto st = read_stamp(b, n, pos - pos % kPage); st && st->key == key && known(*st)) consider(*st);
    if (!done())
      for (const auto& c : cands) {
        consider(c);
        if (done()) break;
      }
    // A short run counts only where it ends the value (the last bytes of a short version).
    if (best && (best_run >= 8 || pos + best_run == std::min(n, best->len))) {
      s.segments.push_back({pos, pos + best_run, best, false, std::nullopt});
      last = best;
      pos += best_run;
      continue;
    }
    // Foreign bytes up to the next page start (or the end).
    const std::uint64_t to = std::min(n, pos - pos % kPage + kPage);
    Segment f{pos, to, std::nullopt, true, std::nullopt};
    for (std::uint64_t i = pos; i < to && f.zeros; ++i) f.zeros = b[i] == 0;
    if (auto st = foreign_stamp(b, n, pos - pos % kPage, key)) f.foreign_stamp = st;
    if (!s.segments.empty() && !s.segments.back().id && s.segments.back().zeros == f.zeros &&
        s.segments.back().foreign_stamp == f.foreign_stamp)
      s.segments.back().to = to;
    else
      s.segments.push_back(f);
    last.reset();
    pos = to;
  }

  std::set<std::uint64_t> versions;
  bool foreign = false;
  for (const auto& g : s.segments) {
    if (g.id)
      versions.insert(g.id->version);
    else
      foreign = true;
  }
  auto describe = [&] {
    std::string d;
    for (const auto& g : s.segments) {
      if (!d.empty()) d += ", ";
      if (g.id)
        d += fmt::format("[{}, {}) of v{} ({} bytes)", g.from, g.to, g.id->version, g.id->len);
      else if (g.foreign_stamp)
        d += fmt::format("[{}, {}) of key {} v{}", g.from, g.to, g.foreign_stamp->key, g.foreign_stamp->version);
      else
        d += fmt::format("[{}, {}) {}", g.from, g.to, g.zeros ? "zeros" : "unknown bytes");
    }
    return d;
  };
  if (!foreign && versions.size() == 1 && !s.segments.empty()) {
    const ValueId id = *s.segments.front().id;
    if (n == id.len || (!whole && n < id.len)) {
      s.kind = n == id.len ? Shape::Kind::Whole : Shape::Kind::Window;
      s.id = id;
      s.alternatives.push_back(id);
      if (n < kStamp)
        for (const auto& c : cands)
          if (!(c == id) && (whole ? c.len == n : c.len >= n) && match_run(c, b, 0, n) == n) s.alternatives.push_back(c);
      return s;
    }
    s.kind = Shape::Kind::Wrong;
    s.detail = fmt::format("{} bytes of v{}, which has {}", n, id.version, id.len);
    return s;
  }
  if (!foreign && versions.size() > 1) {
    s.kind = Shape::Kind::Mixed;
    s.detail = fmt::format("{} bytes: {}", n, describe());
    return s;
  }
  s.kind = Shape::Kind::Wrong;
  s.detail = n == 0 ? "an empty value" : fmt::format("{} bytes: {}", n, describe());
  return s;
}

// ---- history ------------------------------------------------------------------------------------------

// One logical clock orders every start and end across threads: a tick taken after another
// thread's tick (in real time) is larger.
class Clock {
 public:
  std::uint64_t tick() { return now_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  std::uint64_t now() const { return now_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<std::uint64_t> now_{0};
};

inline constexpr std::uint64_t kOpen = ~0ull;  // the end of an operation still in flight

enum class Outcome : std::uint8_t {
  InFlight,
  Acked,    // the store answered success
  Failed,   // an error: the write may or may not have taken effect
  Dropped,  // an upload abandoned or refused: it must never become visible
};

struct Mutation {
  std::uint64_t version = 0;  // 0 for a delete
  std::uint64_t len = 0;
  std::uint64_t start = 0, end = kOpen;
  Outcome outcome = Outcome::InFlight;
  // An upload meant to be dropped never explains a miss, even while it runs.
  bool droppable = false;
  std::string path;
  bool is_delete() const { return version == 0; }
};

struct VersionInfo {
  std::uint64_t len = 0;
  std::string path;
  Outcome outcome = Outcome::InFlight;
  bool droppable = false;
  bool pruned = false;  // dropped from the live history because a later acknowledged write superseded it
};

enum class Fault { Wrong, Mixed, Lost };
inline const char* fault_name(Fault f) {
  switch (f) {
    case Fault::Wrong: return "wrong";
    case Fault::Mixed: return "mixed";
    case Fault::Lost: return "lost";
  }
  return "?";
}

struct ReadVerdict {
  std::optional<Fault> fault;  // none: the read was allowed
  std::string detail;
  bool window = false;  // an allowed prefix of a longer value
};

// The writes and deletes of one key and every version ever written for it.
class KeyHistory {
 public:
  KeyHistory(std::uint32_t id, std::string name) : id_(id), name_(std::move(name)) {}
  std::uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }

  // Registers a write before it is sent, so that any read that could see it finds it here.
  ValueId begin_put(Clock& clock, std::atomic<std::uint64_t>& versions, std::uint64_t len, std::string path,
                    bool droppable = false) {
    std::lock_guard lk(mu_);
    const std::uint64_t v = versions.fetch_add(1) + 1;
    Mutation m{v, len, clock.tick(), kOpen, Outcome::InFlight, droppable, path};
    live_.push_back(m);
    versions_[v] = VersionInfo{len, std::move(path), Outcome::InFlight, droppable, false};
    recent_.push_back(ValueId{id_, v, len});
    if (recent_.size() > kRecent) recent_.pop_front();
    return ValueId{id_, v, len};
  }
  // A delete is registered like a write; its handle is its start tick.
  std::uint64_t begin_delete(Clock& clock, std::string path) {
    std::lock_guard lk(mu_);
    Mutation m{0, 0, clock.tick(), kOpen, Outcome::InFlight, false, std::move(path)};
    live_.push_back(m);
    return m.start;
  }
  void end_put(Clock& clock, std::uint64_t version, Outcome o, std::uint64_t horizon) {
    std::lock_guard lk(mu_);
    const std::uint64_t t = clock.tick();
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if (it->version == version) {
        it->end = t;
        it->outcome = o;
        break;
      }
    versions_[version].outcome = o;
    prune(horizon);
  }
  void end_delete(Clock& clock, std::uint64_t handle, Outcome o, std::uint64_t horizon) {
    std::lock_guard lk(mu_);
    const std::uint64_t t = clock.tick();
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if (it->is_delete() && it->start == handle) {
        it->end = t;
        it->outcome = o;
        break;
      }
    prune(horizon);
  }

  std::optional<VersionInfo> version(std::uint64_t v) const {
    std::lock_guard lk(mu_);
    auto it = versions_.find(v);
    if (it == versions_.end()) return std::nullopt;
    return it->second;
  }
  bool known(const ValueId& id) const {
    if (id.key != id_) return false;
    std::lock_guard lk(mu_);
    auto it = versions_.find(id.version);
    return it != versions_.end() && it->second.len == id.len;
  }
  // Versions to try on bytes no stamp names: every write still in the live history (any of them
  // may be the value) and the latest few ever written.
  std::vector<ValueId> candidates() const {
    std::lock_guard lk(mu_);
    std::vector<ValueId> out;
    std::set<std::uint64_t> seen;
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if (!it->is_delete() && seen.insert(it->version).second) out.push_back(ValueId{id_, it->version, it->len});
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it)
      if (seen.insert(it->version).second) out.push_back(*it);
    return out;
  }
  std::vector<ValueId> recent() const {
    std::lock_guard lk(mu_);
    return {recent_.begin(), recent_.end()};
  }
  // The length of the newest acknowledged value, for reads that must name a length.
  std::optional<std::uint64_t> newest_len() const {
    std::lock_guard lk(mu_);
    for (auto it = live_.rbegin(); it != live_.rend(); ++it)
      if (!it->is_delete() && it->outcome == Outcome::Acked) return it->len;
    return std::nullopt;
  }

  // Whether version `v`, read by an operation that ran from `rs` to `re`, may be what it saw.
  ReadVerdict judge_version(std::uint64_t v, std::uint64_t rs, std::uint64_t re) const {
    std::lock_guard lk(mu_);
    auto vi = versions_.find(v);
    if (vi == versions_.end()) return {Fault::Wrong, fmt::format("v{} was never written", v)};
    const VersionInfo& info = vi->second;
    if (info.droppable || info.outcome == Outcome::Dropped)
      return {Fault::Wrong, fmt::format("v{} ({}, {} bytes) is an upload that was never committed", v, info.path, info.len)};
    const Mutation* m = nullptr;
    for (const auto& x : live_)
      if (x.version == v) m = &x;
    if (!m) return {Fault::Wrong, fmt::format("v{} ({}, {} bytes) was superseded long before the read", v, info.path, info.len)};
    if (m->start > re) return {Fault::Wrong, fmt::format("v{} was written only after the read", v)};
    for (const auto& x : live_) {
      if (&x == m || x.outcome != Outcome::Acked) continue;
      if (m->end != kOpen && x.start > m->end && x.end < rs)
        return {Fault::Wrong,
                fmt::format("stale: v{} ({}, {} bytes) was superseded by {} ({}), acknowledged before the read began",
                            v, info.path, info.len, x.is_delete() ? "a delete" : fmt::format("v{}", x.version), x.path)};
    }
    return {};
  }

  // Whether a miss seen by an operation that ran from `rs` to `re` is explained: by no value
  // acknowledged before it, or by a delete, a failed write or a write overlapping it.
  ReadVerdict judge_miss(std::uint64_t rs, std::uint64_t re) const {
    std::lock_guard lk(mu_);
    for (const auto& p : live_) {
      if (p.is_delete() || p.outcome != Outcome::Acked || p.end >= rs) continue;
      bool explained = false;
      for (const auto& x : live_) {
        if (&x == &p || x.droppable || x.outcome == Outcome::Dropped) continue;
        if (x.end > p.start && x.start < re) {
          explained = true;
          break;
        }
      }
      if (!explained) {
        // What did overlap (uploads that were dropped) and what came just before, for the report.
        std::string around;
        const Mutation* prev = nullptr;
        for (const auto& x : live_) {
          if (&x == &p) continue;
          if (x.end > p.start && x.start < re)
            around += fmt::format("; {} overlapped it", describe(x));
          else if (x.start < p.start && (!prev || x.start > prev->start))
            prev = &x;
        }
        if (prev) around += fmt::format("; before it {}", describe(*prev));
        return {Fault::Lost, fmt::format("v{} ({}, {} bytes) was acknowledged before the read and nothing replaced it{}",
                                         p.version, p.path, p.len, around)};
      }
    }
    return {};
  }

 private:
  static std::string describe(const Mutation& x) {
    const char* o = x.outcome == Outcome::Acked    ? "acknowledged"
                    : x.outcome == Outcome::Failed ? "failed"
                    : x.outcome == Outcome::Dropped ? "dropped"
                                                    : "in flight";
    if (x.is_delete()) return fmt::format("a delete ({}, {})", x.path, o);
    return fmt::format("v{} ({}, {} bytes, {})", x.version, x.path, x.len, o);
  }
  // Drops writes that every read from now on sees as superseded: each ended before the horizon
  // (the start of the oldest read in flight) and a later acknowledged write ended before it too.
  void prune(std::uint64_t horizon) {
    if (live_.size() < kPruneAt) return;
    std::uint64_t newest_acked_start = 0;
    for (const auto& x : live_)
      if (x.outcome == Outcome::Acked && x.end < horizon) newest_acked_start = std::max(newest_acked_start, x.start);
    std::vector<Mutation> keep;
    keep.reserve(live_.size());
    for (auto& x : live_) {
      if (x.end < horizon && x.end < newest_acked_start) {
        if (!x.is_delete()) versions_[x.version].pruned = true;
        continue;
      }
      keep.push_back(std::move(x));
    }
    live_ = std::move(keep);
  }

  static constexpr std::size_t kRecent = 48;
  static constexpr std::size_t kPruneAt = 96;
  std::uint32_t id_;
  std::string name_;
  mutable std::mutex mu_;
  std::vector<Mutation> live_;
  std::unordered_map<std::uint64_t, VersionInfo> versions_;
  std::deque<ValueId> recent_;
};

}  // namespace vantu::e2e::checker
