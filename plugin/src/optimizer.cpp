#include "plugin/src/optimizer.hpp"

#include <algorithm>
#include <limits>

namespace vantu_nixl {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// An exact sum or nothing: a merge test must never match through a wrapped end.
bool add_eq(std::uint64_t a, std::uint64_t b, std::uint64_t want) { return b <= kMax - a && a + b == want; }

struct WriteEntry {
  std::string key;
  std::uint64_t offset, len, local, count;
};

bool write_extends(const WriteEntry& e, const std::string& key, std::uint64_t offset, std::uint64_t local) {
  return e.key == key && add_eq(e.offset, e.len, offset) && add_eq(e.local, e.len, local);
}

struct ReadEntry {
  std::string key;
  std::vector<ScatterPiece> pieces;
  std::uint64_t offset, len, count;
  std::uint64_t end() const { return sat_add(offset, len); }
};

// Ranges that touch (one ends where the other begins) or where one contains the other.
bool joins(std::uint64_t as, std::uint64_t ae, std::uint64_t bs, std::uint64_t be) {
  if (ae == bs || be == as) return true;
  return (as <= bs && ae >= be) || (bs <= as && be >= ae);
}

// Widens `e` to cover [start, end) and adds `pieces` (offsets relative to `start`).
void join_into(ReadEntry& e, std::uint64_t start, std::uint64_t end, std::vector<ScatterPiece> pieces) {
  const std::uint64_t ns = std::min(e.offset, start), ne = std::max(e.end(), end);
  if (ns < e.offset)
    for (auto& p : e.pieces) p.offset += e.offset - ns;
  for (auto& p : pieces) {
    p.offset += start - ns;
    e.pieces.push_back(p);
  }
  e.offset = ns;
  e.len = ne - ns;
}

}  // namespace

std::vector<WireOp> optimize_writes(std::span<const XferOp> ops) {
  std::vector<WriteEntry> entries;
  for (const auto& op : ops) {
    if (op.len == 0) continue;
    if (!entries.empty() && write_extends(entries.back(), op.key, op.offset, op.local)) {
      entries.back().len += op.len;
      ++entries.back().count;
    } else {
      entries.push_back({op.key, op.offset, op.len, op.local, 1});
    }
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [](const WriteEntry& a, const WriteEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      if (a.offset != b.offset) return a.offset < b.offset;
      return a.local < b.local;
    });
    std::vector<WriteEntry> merged;
    for (auto& e : entries) {
      if (!merged.empty() && write_extends(merged.back(), e.key, e.offset, e.local)) {
        merged.back().len += e.len;
        merged.back().count += e.count;
      } else {
        merged.push_back(std::move(e));
      }
    }
    entries.swap(merged);
  }
  std::vector<WireOp> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back({std::move(e.key), {}, e.local, e.offset, e.len, e.count});
  return out;
}

std::vector<WireOp> optimize_reads(std::span<const XferOp> ops, bool scatter) {
  std::vector<ReadEntry> entries;
  for (const auto& op : ops) {
    if (op.len == 0) continue;
    const std::uint64_t os = op.offset, oe = sat_add(op.offset, op.len);
    if (!entries.empty()) {
      auto& e = entries.back();
      if (e.key == op.key && joins(e.offset, e.end(), os, oe)) {
        join_into(e, os, oe, {{op.local, 0, op.len}});
        ++e.count;
        continue;
      }
    }
    entries.push_back({op.key, {{op.local, 0, op.len}}, op.offset, op.len, 1});
  }
  if (entries.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [](const ReadEntry& a, const ReadEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.offset < b.offset;
    });
    std::vector<ReadEntry> merged;
    for (auto& e : entries) {
      if (!merged.empty()) {
        auto& m = merged.back();
        if (m.key == e.key && joins(m.offset, m.end(), e.offset, e.end())) {
          join_into(m, e.offset, e.end(), std::move(e.pieces));
          m.count += e.count;
          continue;
        }
      }
      merged.push_back(std::move(e));
    }
    entries.swap(merged);
  }

  auto has_primary_first = [](const ReadEntry& e) {
    return !e.pieces.empty() && e.pieces[0].offset == 0 && e.pieces[0].len == e.len;
  };
  for (auto& e : entries) {
    std::stable_sort(e.pieces.begin(), e.pieces.end(),
                     [](const ScatterPiece& a, const ScatterPiece& b) { return a.local < b.local; });
    std::vector<ScatterPiece> pieces;
    for (const auto& p : e.pieces) {
      if (!pieces.empty()) {
        auto& q = pieces.back();
        if (sat_add(q.local, q.len) == p.local && sat_add(q.offset, q.len) == p.offset) {
          q.len += p.len;
          continue;
        }
      }
      pieces.push_back(p);
    }
    e.pieces.swap(pieces);
    auto primary = std::find_if(e.pieces.begin(), e.pieces.end(),
                                [&](const ScatterPiece& p) { return p.offset == 0 && p.len == e.len; });
    if (primary != e.pieces.end() && primary != e.pieces.begin()) std::iter_swap(e.pieces.begin(), primary);
  }

  bool keep = true;
  for (const auto& e : entries) {
    if (e.pieces.size() < 2) continue;
    if (!scatter || !has_primary_first(e)) {
      keep = false;
      break;
    }
  }
  std::vector<WireOp> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (keep || e.pieces.size() < 2) {
      WireOp w{std::move(e.key), {}, e.pieces[0].local, e.offset, e.len, e.count};
      w.extra.assign(e.pieces.begin() + 1, e.pieces.end());
      out.push_back(std::move(w));
      continue;
    }
    // Each piece lands straight in its own buffer; the counts still add up to the descriptors.
    const std::uint64_t n = e.pieces.size();
    for (std::size_t i = 0; i < e.pieces.size(); ++i) {
      const auto& p = e.pieces[i];
      const std::uint64_t count = i == 0 ? std::max<std::uint64_t>(1, e.count >= n ? e.count - n + 1 : 1) : 1;
      out.push_back({e.key, {}, p.local, e.offset + p.offset, p.len, count});
    }
  }
  return out;
}

}  // namespace vantu_nixl
