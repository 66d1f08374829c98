// Requests over one TcpConnection: get (whole and chunked), put (whole and chunked), delete,
// node info, exists, and the pipelined batches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/src/tcp/connection.hpp"

namespace vantu_client::tcp {

// A value as it arrived: the reply frame it lives in (or a buffer of its own) and its place
// there, so a value is handed to the caller without another copy.
class Value {
 public:
  Value() = default;
  Value(Bytes buffer, std::size_t offset, std::size_t len) : buf_(std::move(buffer)), off_(offset), len_(len) {}
  explicit Value(Bytes whole) : buf_(std::move(whole)), off_(0), len_(buf_.size()) {}
  ByteView bytes() const { return ByteView(buf_.data() + off_, len_); }
  const std::uint8_t* data() const { return buf_.data() + off_; }
  std::size_t size() const { return len_; }
  Bytes to_vector() const { return Bytes(bytes().begin(), bytes().end()); }

 private:
  Bytes buf_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

struct GetResult {
  std::uint64_t block_id = 0;
  Value value;
};

struct PutResult {
  std::uint64_t block_id = 0;
  std::uint64_t bytes = 0;
};

vantu::Result<Bytes> encode_tcp_get(const vantu_proto::AuthKey& key, std::uint64_t request_id, ByteView k);
// (block_id, value) of a TcpGetOk message without its trailer; the value views `message`.
std::expected<std::pair<std::uint64_t, ByteView>, vantu_proto::ProtoError> decode_tcp_get_ok(ByteView message);

vantu::Result<std::optional<GetResult>> tcp_get(const TcpConnection& conn, ByteView key);
vantu::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> tcp_get_begin(const TcpConnection& conn,
                                                                                      ByteView key);
vantu::Result<std::optional<GetResult>> tcp_get_chunked(const TcpConnection& conn, ByteView key);

// One TcpPut (value written from the caller's memory with writev) up to 16 MiB, else
// TcpPutBegin, TcpPutChunk (8 MiB) and TcpPutCommit.
vantu::Result<PutResult> tcp_put(const TcpConnection& conn, ByteView key, ByteView value);
// Nothing when the server did not hold the key, else the server's figure.
vantu::Result<std::optional<std::uint64_t>> tcp_delete(const TcpConnection& conn, ByteView key);
vantu::Result<vantu_proto::NodeInfoResponse> tcp_node_info(const TcpConnection& conn);
// Asks the server to drop an RDMA connection this session made, with the uploads still open on it.
vantu::Status tcp_detach(const TcpConnection& conn, std::uint64_t conn_id);

vantu::Result<Bytes> encode_exists(const vantu_proto::AuthKey& key, std::uint64_t request_id,
                                   std::span<const ByteView> keys);
std::expected<std::vector<bool>, vantu_proto::ProtoError> decode_exists_reply(ByteView message, std::size_t body_limit);
vantu::Result<std::vector<bool>> tcp_exists(const TcpConnection& conn, std::span<const ByteView> keys);

// The DC session's batch RPCs: the server moves each entry's bytes by one-sided RDMA against the
// caller's registered memory and answers one result per entry.
vantu::Result<vantu_proto::BatchResponse> tcp_batch_read(const TcpConnection& conn, std::uint64_t session_id,
                                                         std::vector<vantu_proto::BatchEntry> entries);
vantu::Result<vantu_proto::BatchResponse> tcp_batch_write(const TcpConnection& conn, std::uint64_t session_id,
                                                          std::vector<vantu_proto::BatchEntry> entries);

// ---- pipelined batches --------------------------------------------------------------------------

inline constexpr std::size_t kPipelineDepth = 16;
inline constexpr std::string_view kGetTooLargeSentinel = "__vantu_get_payload_too_large__";

struct Miss {};
using GetSlot = std::variant<Value, Miss, std::string>;        // value, miss or error text
using PutSlot = std::variant<PutResult, std::string>;           // stored or error text

std::vector<GetSlot> tcp_batch_get_pipelined(const TcpConnection& conn, std::span<const ByteView> keys);
// The same, but each value is handed to `sink(i, bytes)` as soon as its reply is read and its frame
// is freed at once; its slot then holds an empty Value. A batch thus holds a few frames at a time,
// whose memory the allocator reuses, rather than every value until the batch ends (fresh pages for
// each value, faulted in one by one, cost more than the transfer itself).
using GetSink = std::function<void(std::size_t, ByteView)>;
std::vector<GetSlot> tcp_batch_get_pipelined(const TcpConnection& conn, std::span<const ByteView> keys,
                                             const GetSink& sink);
std::vector<PutSlot> tcp_batch_put_pipelined(const TcpConnection& conn,
                                             std::span<const std::pair<ByteView, ByteView>> items);

}  // namespace vantu_client::tcp
