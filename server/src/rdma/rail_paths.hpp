// Pieces the rail paths share: bounce slabs, the per-entry chunked transfers of the batch
// messages, and the DC addressing of a client.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/src/error.hpp"
#include "proto/src/messages.hpp"
#include "server/src/handler/handler.hpp"
#include "server/src/rdma/fabric.hpp"
#include "server/src/rdma/handler.hpp"

namespace vantu::rdma::memory {

// One slab of the registered region, borrowed for one chunk and given back on every path.
class BounceSlab {
 public:
  explicit BounceSlab(SharedMemoryPool& pool);
  ~BounceSlab();
  BounceSlab(const BounceSlab&) = delete;
  BounceSlab& operator=(const BounceSlab&) = delete;
  explicit operator bool() const { return held_; }
  std::uint64_t index() const { return index_; }
  std::uint8_t* data() const;

 private:
  SharedMemoryPool* pool_;
  std::uint64_t index_ = 0;
  bool held_ = false;
};

struct TransferContext {
  const vantu::handler::HandlerContext& ctx;
  const fabric::Rail& rail;
  std::uint64_t conn_id;
  std::uint64_t slab_size;
};

// Storage to the client's buffer; the bytes moved or a failure text.
Result<std::uint64_t> read_chunked(const TransferContext& t, const vantu_proto::BatchEntry& e);
// The client's buffer to storage; the bytes stored or a failure text. A chunked write leaves no
// uncommitted block behind.
Result<std::uint64_t> persist_chunked(const TransferContext& t, const vantu_proto::BatchEntry& e);
// The write entries of one batch that name one key (`order`, in request order): the parts of one
// value, stored by one upload per run of parts so that a reader sees all of them or none. Each
// entry's outcome goes to outcomes[index].
void persist_same_key(const TransferContext& t, std::span<const vantu_proto::BatchEntry> entries,
                      std::span<const std::size_t> order, std::span<Result<std::uint64_t>> outcomes);

}  // namespace vantu::rdma::memory

namespace vantu::rdma::fabric {

// Flow label of address handle i towards a peer: 1 to 16383, spread by the peer's GID.
std::uint32_t dc_flow_label(const std::uint8_t (&gid)[16], unsigned i);
Result<std::shared_ptr<handler::AhSet>> create_dc_peer_handles(const Rail& rail, const ibv_gid& gid, std::uint16_t lid);
// Gives the connection a DC attachment, sharing the peer's address handles.
Status attach_dc_peer(const Rail& rail, std::uint64_t conn_id, const ibv_gid& gid, std::uint16_t lid,
                      std::uint32_t dctn, std::uint64_t dc_key);

}  // namespace vantu::rdma::fabric
