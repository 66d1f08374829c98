// The request batch optimizer: turns a server's descriptor pairs into as few store operations as
// the destinations allow. Pure functions over plain records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantu_nixl {

// One descriptor pair on one key: [local, local + len) <-> value bytes [offset, offset + len).
struct XferOp {
  std::string key;
  std::uint64_t local = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const XferOp&) const = default;
};

struct ScatterPiece {
  std::uint64_t local = 0;
  std::uint64_t offset = 0;  // inside the operation's range
  std::uint64_t len = 0;
  bool operator==(const ScatterPiece&) const = default;
};

// One store operation. A read lands at `local`; `extra` pieces are then copied out of it.
struct WireOp {
  std::string key;
  std::vector<ScatterPiece> extra;
  std::uint64_t local = 0;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  std::uint64_t count = 0;  // host descriptors this operation carries
  bool operator==(const WireOp&) const = default;
};

std::vector<WireOp> optimize_writes(std::span<const XferOp> ops);
// `scatter` says whether extra pieces can be copied locally (host memory, or GPU memory with a
// runtime); without it only single-piece reads are kept.
std::vector<WireOp> optimize_reads(std::span<const XferOp> ops, bool scatter);

}  // namespace vantu_nixl
