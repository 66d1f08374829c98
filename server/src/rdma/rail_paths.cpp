// The rail paths of the data protocol: Connect and TcpAttach make RC connections and DC
// attachments; Read, Write and the batch messages move values between a client's registered
// buffer and storage through bounce slabs of the registered region.
#include <chrono>
#include <cstring>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/codec/codec.hpp"
#include "server/src/rdma/handler.hpp"
#include "server/src/rdma/rail_paths.hpp"

namespace vantu::rdma {

namespace verbs = vantu_client::verbs;
namespace proto = vantu_proto;
using vantu::handler::HandlerContext;
using vantu::handler::MessageType;
using vantu::handler::Reply;
using block::manager::BlockError;
using block::manager::NoSpace;
using index::entry::BlockState;

namespace {

constexpr std::string_view kHandlerTarget = "vantu::handler";

// The reply has an empty body, so the message type is the whole answer. The id must be the one of
// the request, since it is what ties the reply to the question.
Reply error_reply(const HandlerContext& ctx, MessageType type, std::uint64_t id) {
  return codec::encode_message(*ctx.auth_key, type, id, {});
}

// Used for the client's address plus a chunk's start: a sum past 2^64 - 1 sticks at the top
// instead of wrapping round to a low address, where the transfer would touch memory the request
// never named.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? ~0ull : r;
}

}  // namespace

// ---- bounce slabs --------------------------------------------------------------------------------

namespace memory {

// Takes one whole slab from the pool for the life of the object. When the pool has none left the
// object is still built but holds nothing, so a caller must test it before using index() or
// data().
BounceSlab::BounceSlab(SharedMemoryPool& pool) : pool_(&pool) {
  if (auto run = pool.allocate(pool.slab_size())) {
    index_ = run->slab_index;
    held_ = true;
  }
}

// The slab goes back when the object leaves its scope, on early error returns too. Whatever was
// posted on the slab therefore has to be finished before the scope ends, or the next holder would
// share the bytes with it.
BounceSlab::~BounceSlab() {
  if (held_) pool_->free(index_);
}

// The processor's view of the slab that index() names to the transfer calls: slab 3 of a pool with
// 4096-byte slabs starts 12288 bytes after the base.
std::uint8_t* BounceSlab::data() const { return pool_->base() + index_ * pool_->slab_size(); }

namespace {

// The entry of `key`, asking storage when the index does not know it.
block::manager::EntryRef find_entry(block::manager::BlockManager& bm, std::span<const std::uint8_t> key) {
  if (auto e = bm.find_by_key(key)) return e;
  // A storage error and a key that storage does not have both end as null here, so the caller
  // reports either of them as not found.
  auto r = bm.resolve_from_storage(key);
  return r ? *r : nullptr;
}

// A read whose block was replaced or deleted under it (read_chunk answers NotFound) read no one
// version: it is a miss, as for a key that is gone.
bool replaced(const BlockError& e) { return e.is<block::manager::NotFound>(); }

}  // namespace

// Sends [offset, offset + len) of a value to the client: storage to slab with read_chunk, then
// slab to client memory with post_rdma_write. The result is the number of bytes moved, or an error
// text that handle_batch puts into that entry's result. A failure in a later chunk leaves the
// earlier ones already written in the client's buffer, so on an error the buffer's contents mean
// nothing.
Result<std::uint64_t> read_chunked(const TransferContext& t, const proto::BatchEntry& e) {
  auto& bm = *t.ctx.block_manager;
  auto entry = find_entry(bm, e.key);
  if (!entry) return fail("not found");
  const auto state = entry->load_state();
  // An Allocated block has its space but no commit yet, so its bytes may be partly written. The
  // state is tested before the length is read or any slab is taken.
  if (state == BlockState::Allocated) return fail(BlockError(block::manager::InvalidState{}).display());
  const std::uint64_t data_len = entry->data_len.load(std::memory_order_acquire);
  std::uint64_t end = 0;
  // The sum is checked for overflow before it is compared, as a wrapped end would look small and
  // pass. With a value of 100 bytes, offset 90 and length 20 give end 110 and are refused, while
  // offset 90 and length 10 end exactly at 100 and pass.
  if (__builtin_add_overflow(e.offset, e.len, &end) || end > data_len)
    return fail(BlockError(block::manager::ReadWindow{e.offset, e.len, data_len}).display());
  handler::RdmaDataPath& dp = *t.rail.data_path;
  // An empty range inside the value also takes this branch, so the chunk loop below sees only
  // lengths above one slab.
  if (e.len <= t.slab_size) {
    BounceSlab slab(*t.rail.registration);
    if (!slab) return fail("no bounce buffer");
    if (auto st = vantu::handler::read_chunk(bm, entry->block_id, e.offset, slab.data(), e.len); !st)
      return fail(replaced(st.error()) ? std::string("not found") : fmt::format("read: {}", st.error().display()));
    if (auto st = handler::post_rdma_write(dp, t.conn_id, slab.index(), e.len, e.remote_addr, e.rkey); !st)
      return fail(fmt::format("rdma: {}", st.error().message()));
    return e.len;
  }
  // Rounds up, so a short tail gets its own chunk. With 4096-byte slabs, 10000 bytes make (10000 +
  // 4095) / 4096 = 3 chunks of 4096, 4096 and 1808 bytes.
  const std::uint64_t n = (e.len + t.slab_size - 1) / t.slab_size;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t start = 0, at = 0;
    if (__builtin_mul_overflow(i, t.slab_size, &start)) return fail("chunk_start overflow");
    if (__builtin_add_overflow(start, e.offset, &at)) return fail("storage_offset overflow");
    const std::uint64_t len = std::min(e.len - start, t.slab_size);
    // Taken anew in each pass and released at its end, so a transfer of any length holds one slab
    // at a time. handle_batch sizes its parallel windows on this.
    BounceSlab slab(*t.rail.registration);
    if (!slab) return fail(fmt::format("no bounce buffer for chunk {}", i));
    if (auto st = vantu::handler::read_chunk(bm, entry->block_id, at, slab.data(), len); !st)
      return fail(replaced(st.error()) ? std::string("not found") : fmt::format("read chunk {}: {}", i, st.error().display()));
    if (auto st = handler::post_rdma_write(dp, t.conn_id, slab.index(), len, saturating_add(e.remote_addr, start), e.rkey);
        !st)
      return fail(fmt::format("rdma chunk {}: {}", i, st.error().message()));
    total += len;
  }
  return total;
}

namespace {

// Pulls an entry's bytes from the client's buffer, slab by slab, into an upload's block at the
// entry's offset. The failure texts are those of a single transfer when the entry fits one slab.
Result<std::uint64_t> pull_into(const TransferContext& t, const proto::BatchEntry& e, std::uint64_t block_id,
                                std::uint64_t hint) {
  auto& bm = *t.ctx.block_manager;
  handler::RdmaDataPath& dp = *t.rail.data_path;
  // Decides the wording of the errors as well as the chunk count. An empty entry would count as
  // single and give one chunk of length 0.
  const bool single = e.len <= t.slab_size;
  const std::uint64_t n = single ? 1 : (e.len + t.slab_size - 1) / t.slab_size;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t start = 0, at = 0;
    if (__builtin_mul_overflow(i, t.slab_size, &start)) return fail("chunk_start overflow");
    if (__builtin_add_overflow(start, e.offset, &at)) return fail("storage_offset overflow");
    const std::uint64_t len = std::min(e.len - start, t.slab_size);
    // Two offsets advance together here: `start` counts from the beginning of the entry and moves
    // the client address, while `at` adds the entry's offset and is the position in the block. For
    // an entry at offset 1000 with 4096-byte slabs, chunk 1 reads from the client at +4096 and
    // lands at 5096 in the block.
    BounceSlab slab(*t.rail.registration);
    if (!slab) return fail(single ? std::string("no bounce buffer") : fmt::format("no bounce buffer for chunk {}", i));
    if (auto st = handler::post_rdma_read(dp, t.conn_id, slab.index(), len, saturating_add(e.remote_addr, start), e.rkey);
        !st)
      return fail(single ? fmt::format("rdma: {}", st.error().message())
                         : fmt::format("rdma chunk {}: {}", i, st.error().message()));
    // Writes into the block without committing it. This function neither commits nor aborts: the
    // caller owns the block and has to do one of the two, whatever is returned here.
    if (auto st = bm.persist_chunk(block_id, hint, at, std::span<const std::uint8_t>(slab.data(), len)); !st)
      return fail(single ? fmt::format("persist: {}", st.error().debug())
                         : fmt::format("persist chunk {}: {}", i, st.error().debug()));
    total += len;
  }
  return total;
}

// A new block for an upload of `key` that writes every byte of [keep, end), and maybe some
// before: with keep 0 it writes all of [0, end), a whole value in an empty block; otherwise a
// patch, in a copy of the key's value, which must hold [0, keep) (else refused: those bytes would
// be written by no one). The block id, the placement hint and the value's length once written.
struct UploadSlot {
  std::uint64_t block_id, hint, total;
};
block::manager::BlockResult<UploadSlot> upload_slot(block::manager::BlockManager& bm, proto::ByteView key,
                                                    std::uint64_t keep, std::uint64_t end) {
  // Nothing before the written bytes has to be kept, so no copy of an older value is needed and
  // the new value ends at `end`, even if the old one was longer.
  if (keep == 0) {
    auto s = bm.allocate_storage_slot(key, end);
    if (!s) return std::unexpected(s.error());
    return UploadSlot{s->block_id, s->hint, end};
  }
  auto s = bm.allocate_patch_slot(key, end, keep);
  if (!s) return std::unexpected(s.error());
  // The length is taken from the slot and not from `end`, because the copied value may run on past
  // the last byte of the patch. The caller has to pass this total to commit_replacing.
  return UploadSlot{s->block_id, s->hint, s->total};
}

}  // namespace

// Stores one entry: client memory to slab with post_rdma_read, then slab to storage. Up to one
// slab the bytes arrive first and persist_at does the storage side in a single call, so a failed
// transfer has touched no block. Longer entries fill a fresh block through pull_into and become
// the key's value at the commit.
Result<std::uint64_t> persist_chunked(const TransferContext& t, const proto::BatchEntry& e) {
  auto& bm = *t.ctx.block_manager;
  handler::RdmaDataPath& dp = *t.rail.data_path;
  if (e.len <= t.slab_size) {
    BounceSlab slab(*t.rail.registration);
    if (!slab) return fail("no bounce buffer");
    if (auto st = handler::post_rdma_read(dp, t.conn_id, slab.index(), e.len, e.remote_addr, e.rkey); !st)
      return fail(fmt::format("rdma: {}", st.error().message()));
    if (auto r = bm.persist_at(e.key, e.offset, std::span<const std::uint8_t>(slab.data(), e.len)); !r)
      return fail(fmt::format("persist: {}", r.error().debug()));
    return e.len;
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(e.offset, e.len, &end)) return fail("offset+size overflow");
  // The entry's offset serves as `keep`: offset 0 starts a whole value, and a later offset patches
  // a value that must already reach it. From here on, each way out has to commit the block or
  // abort it.
  auto slot = upload_slot(bm, e.key, e.offset, end);
  if (!slot) return fail(fmt::format("allocate: {}", slot.error().debug()));
  auto total = pull_into(t, e, slot->block_id, slot->hint);
  if (!total) {
    bm.abort(slot->block_id);
    return total;
  }
  if (auto st = bm.commit_replacing(slot->block_id, slot->total); !st) {
    bm.abort(slot->block_id);
    return fail(fmt::format("mark persisted: {}", st.error().debug()));
  }
  return total;
}

// The indexes in `order` refer to both `entries` and `outcomes`, and the entries they name must
// all have the same key, since a run takes the key of its first member for its slot. Entries that
// share a key must not run on different threads: a later run patches what an earlier one
// committed.
void persist_same_key(const TransferContext& t, std::span<const proto::BatchEntry> entries,
                      std::span<const std::size_t> order, std::span<Result<std::uint64_t>> outcomes) {
  auto& bm = *t.ctx.block_manager;
  // Runs of the entries, in their order: a run is the entries up to the first one that overlaps a
  // range of the run, which begins the next. Each run is one upload and one commit, so the value
  // holds every part or none: a whole value when its parts cover [0, end) without a gap, else a
  // patch of what the run before committed, whose bytes fill the gaps (a patch refused when they
  // do not reach the last gap's end). Within a run the parts are disjoint, so their order does not
  // matter.
  std::vector<std::size_t> run;
  std::map<std::uint64_t, std::uint64_t> ranges;  // start -> end of the run's entries
  // The stored ranges are disjoint and not empty, so two neighbours are enough to look at: the
  // first range starting after `from`, and the one before it. With [0, 100) and [200, 300) in the
  // run, [100, 200) only touches both and is accepted, while [150, 250) hits the second. An equal
  // start is caught by the neighbour before, so the later emplace never meets a key already there.
  auto overlaps = [&](std::uint64_t from, std::uint64_t to) {
    auto it = ranges.upper_bound(from);
    if (it != ranges.end() && it->first < to) return true;
    return it != ranges.begin() && std::prev(it)->second > from;
  };
  auto finish = [&] {
    if (run.empty()) return;
    // Both containers are emptied before any work is done, so the next run starts clean whichever
    // return is taken below.
    const std::vector<std::size_t> members = std::exchange(run, {});
    const std::map<std::uint64_t, std::uint64_t> parts = std::exchange(ranges, {});
    // A run of one needs no shared block, and this path also takes the empty and overflowing
    // entries, which have no range in `parts`.
    if (members.size() == 1) {
      outcomes[members[0]] = persist_chunked(t, entries[members[0]]);
      return;
    }
    auto fail_all = [&](const std::string& text) {
      for (std::size_t m : members) outcomes[m] = fail(text);
    };
    // The parts in offset order: `keep` ends the last byte before `end` that no part writes.
    std::uint64_t end = 0, keep = 0;
    // For [0, 100) and [100, 200) no part starts past `end`, so `keep` stays 0 and the run is a
    // whole value of 200 bytes. For [0, 100) and [200, 300) the second part starts past 100, so
    // `keep` becomes 200 and the key's present value must supply [100, 200). A first part that
    // starts above 0 counts as a gap too.
    for (const auto& [from, to] : parts) {
      if (from > end) keep = from;
      end = std::max(end, to);
    }
    auto slot = upload_slot(bm, entries[members[0]].key, keep, end);
    if (!slot) return fail_all(fmt::format("allocate: {}", slot.error().debug()));
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto moved = pull_into(t, entries[members[i]], slot->block_id, slot->hint);
      if (!moved) {
        bm.abort(slot->block_id);
        // Parts pulled earlier in the run were already marked as successes, but they went into the
        // block just aborted. All members are overwritten first, and then the one that failed gets
        // its own error back, so the order of these two steps matters.
        for (std::size_t m : members) outcomes[m] = fail(fmt::format("not stored: entry {} of the key failed", members[i]));
        outcomes[members[i]] = std::move(moved);
        return;
      }
      outcomes[members[i]] = *moved;
    }
    if (auto st = bm.commit_replacing(slot->block_id, slot->total); !st) {
      bm.abort(slot->block_id);
      fail_all(fmt::format("mark persisted: {}", st.error().debug()));
    }
  };
  for (std::size_t i : order) {
    const proto::BatchEntry& e = entries[i];
    std::uint64_t end = 0;
    // Empty ranges have to stay out of `ranges`, as the overlap test counts on each stored range
    // holding at least one byte.
    if (__builtin_add_overflow(e.offset, e.len, &end) || e.len == 0) {
      // On its own, as a lone entry: an empty one writes nothing a run could hold, and one past
      // the end of the offsets fails.
      finish();
      run.push_back(i);
      finish();
      continue;
    }
    // Closing the run first keeps the order of the batch: where two entries write the same bytes,
    // the later one is applied in a later commit and its bytes win.
    if (overlaps(e.offset, end)) finish();
    run.push_back(i);
    ranges.emplace(e.offset, end);
  }
  // The loop closes a run only when another entry forces it, so the last one is still open here.
  finish();
}

}  // namespace memory

// ---- connections ---------------------------------------------------------------------------------

namespace fabric {

namespace {

// The 64-bit FNV-1a hash: each byte is mixed in by XOR before the multiplication, which wraps
// modulo 2^64. It gives the same result for the same bytes in any process, so a peer's flow labels
// do not change over a restart.
std::uint64_t fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

// The label for handle `i` of a peer. The hash picks a starting point and each further handle
// moves on by 2048; the last modulo and the added 1 keep the label within 1 to 16383, never 0. If
// the hash leaves 16000, handle 0 gets 16001, and handle 1 gets 1 + (18048 % 16383) = 1666.
std::uint32_t dc_flow_label(const std::uint8_t (&gid)[16], unsigned i) {
  const std::uint64_t h = fnv1a(gid, 16);
  return static_cast<std::uint32_t>(1 + ((h % 16383) + 2048ull * i) % 16383);
}

// Builds the full set of address handles for one peer, or fails as a whole. Outside InfiniBand the
// peer is addressed by GID and the handles differ only in their flow label, which lets the network
// spread them over several paths. On InfiniBand the LID alone addresses the peer and no global
// header is set.
Result<std::shared_ptr<handler::AhSet>> create_dc_peer_handles(const Rail& rail, const ibv_gid& gid, std::uint16_t lid) {
  const auto& ctx = *rail.server->context;
  ibv_gid local{};
  if (verbs::query_gid(ctx.device.get(), ctx.port, ctx.gid_index, &local) != 0)
    return fail(Error::os(errno ? errno : EIO, "ibv_query_gid failed"));
  auto set = std::make_shared<handler::AhSet>();
  // The set carries the protection domain along with the handles, because address handles have to
  // be destroyed before the domain they were created in.
  set->pd = ctx.pd->handle();
  for (unsigned i = 0; i < handler::AhSet::kSlots; ++i) {
    if (auto st = server::check_ib_peer_route(local, gid, lid, ctx.infiniband); !st) return fail(std::move(st.error()));
    ibv_ah_attr a{};
    if (!ctx.infiniband) {
      a.is_global = 1;
      a.grh.dgid = gid;
      a.grh.flow_label = dc_flow_label(gid.raw, i);
      a.grh.sgid_index = ctx.gid_index;
      a.grh.hop_limit = 64;
      a.grh.traffic_class = ctx.traffic_class;
      a.dlid = 0;
    } else {
      a.dlid = lid;
    }
    a.sl = ctx.service_level;
    a.src_path_bits = 0;
    a.static_rate = 0;
    a.port_num = ctx.port;
    set->ah[i] = verbs::create_ah(ctx.pd->handle().get(), &a);
    // The handles made so far go with `set`.
    if (!set->ah[i])
      return fail(fmt::format("ibv_create_ah failed for DC peer: {}", os_error_text(errno ? errno : EIO)));
  }
  return set;
}

// Records under `conn_id` how to reach a client over DC. Clients with the same GID and LID share
// one handle set, counted by `attachments`. The new use is counted before any old record of the id
// is removed, so attaching again to the same peer does not let the count fall to zero in between.
// If the handles cannot be made, nothing is recorded or counted.
Status attach_dc_peer(const Rail& rail, std::uint64_t conn_id, const ibv_gid& gid, std::uint16_t lid,
                      std::uint32_t dctn, std::uint64_t dc_key) {
  handler::RdmaDataPath& dp = *rail.data_path;
  const handler::PeerKey key = handler::peer_key(gid.raw, lid);
  // Finding the peer and counting the use are one step and must run under the shard's lock.
  // Otherwise the last attachment could be given back between the two, and the handles with it.
  auto take = [&](auto& map) -> std::shared_ptr<handler::AhSet> {
    auto it = map.find(key);
    if (it == map.end()) return nullptr;
    ++it->second->attachments;
    return it->second->handles;
  };
  std::shared_ptr<handler::AhSet> handles = dp.dc_peers.with_shard(key, take);
  if (!handles) {
    // Made outside the shard lock; a concurrent attach that got there first keeps its set and
    // ours is destroyed.
    auto made = create_dc_peer_handles(rail, gid, lid);
    if (!made) return fail(std::move(made.error()));
    handles = dp.dc_peers.with_shard(key, [&](auto& map) {
      // The lookup is repeated because the lock was released while the handles were made. Without
      // it, a second emplace for the key would be ignored and this attachment would use handles
      // that the shared record does not know or count.
      if (auto mine = take(map)) return mine;
      auto peer = std::make_shared<handler::DcPeer>();
      peer->attachments = 1;
      peer->handles = *made;
      map.emplace(key, peer);
      return *made;
    });
  }
  auto att = std::make_shared<handler::DcAttachment>();
  att->peer = std::move(handles);
  att->dc_key = dc_key;
  att->dctn = dctn;
  att->key = key;
  // A record already under the id is replaced; its peer use is given back first.
  handler::remove_connection(dp, conn_id);
  dp.dc_attachments.insert(conn_id, std::move(att));
  return {};
}

namespace {

ibv_gid to_gid(const proto::Gid& g) {
  ibv_gid out{};
  std::memcpy(out.raw, g.data(), 16);
  return out;
}

proto::Gid from_gid(const ibv_gid& g) {
  proto::Gid out{};
  std::memcpy(out.data(), g.raw, 16);
  return out;
}

std::uint32_t server_mtu(const Rail& rail) { return vantu_client::roce::mtu_bytes(rail.server->context->path_mtu); }

// A rail without the DC parts reports 0 for the key and the target number.
std::uint64_t server_dc_key(const Rail& rail) { return rail.server->dci_pool ? rail.server->dci_pool->dc_key : 0; }
std::uint32_t server_dctn(const Rail& rail) { return rail.server->dc_target ? rail.server->dc_target->dctn : 0; }

// Sets up an RC connection for a client and, if both sides can, a DC attachment under the same id.
// The queue pair is connected before it is registered, so no id is handed out for one that failed
// to connect. A missing or failed DC part is no error: the client is told is_dc = false and goes
// on over RC.
Reply handle_connect(const HandlerContext& ctx, const Rail& rail, const proto::ConnectRequest& req, std::uint64_t id,
                     vantu::handler::SessionContext* session) {
  auto& server = *rail.server;
  const auto& rctx = *server.context;
  auto qp = server::create_rc_qp(rctx);
  if (!qp) {
    log::warn(kHandlerTarget, fmt::format("failed to create QP: {}", qp.error().one_line()));
    return error_reply(ctx, MessageType::ServerError, id);
  }
  // The packet sequence number chosen here goes both into connect_rc_qp and into the reply. The
  // two must be the same, as the client sets its receiving side to expect it.
  const server::LocalEndpoint local = server::local_endpoint(server, qp->qp->qp->qp_num);
  server::PeerEndpoint peer{to_gid(req.gid), req.qp_num, req.psn, req.lid};
  if (auto st = server::connect_rc_qp(rctx, qp->qp->qp, local.psn, peer); !st) {
    log::warn(kHandlerTarget, fmt::format("failed to connect QP: {}", st.error().one_line()));
    return error_reply(ctx, MessageType::ServerError, id);
  }
  std::uint64_t conn_id = 0;
  // With the request pipeline running, the connection is registered in the data path, where its
  // poller and responders look ids up. Without it, the server's own table takes the queue pair and
  // assigns the id.
  if (rail.handler_running.load(std::memory_order_acquire)) {
    conn_id = server.next_conn_id.fetch_add(1, std::memory_order_relaxed);
    if (auto st = handler::register_connection(rctx.pd->handle(), *rail.data_path, conn_id, qp->qp, qp->send_cq); !st) {
      log::warn(kHandlerTarget, fmt::format("failed to register RDMA connection: {}", st.error().one_line()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
  } else {
    conn_id = server::register_connection(server, qp->qp, qp->send_cq);
  }
  // The session notes the ids made through it. A caller without a session passes null.
  if (session) session->connections.insert(conn_id);
  bool is_dc = false;
  if (req.has_dct && server.dci_pool) {
    if (auto st = attach_dc_peer(rail, conn_id, to_gid(req.gid), req.lid, req.dctn, req.dc_key); st) {
      is_dc = true;
    } else {
      log::warn(kHandlerTarget, "cannot address client for DC, using RC",
                {{"conn_id", conn_id}, {"error", st.error().one_line()}});
    }
  }
  proto::ConnectResponse r;
  r.conn_id = conn_id;
  r.server_qp = local.qp_num;
  r.server_psn = local.psn;
  r.server_gid = from_gid(local.gid);
  r.server_lid = local.lid;
  r.server_rkey = rail.registration->rkey();
  r.server_base = reinterpret_cast<std::uint64_t>(rail.registration->base());
  r.mtu = server_mtu(rail);
  r.is_dc = is_dc;
  r.server_dctn = is_dc ? server_dctn(rail) : 0;
  r.server_dc_key = is_dc ? server_dc_key(rail) : 0;
  return codec::encode_reply(*ctx.auth_key, MessageType::ConnectOk, id, r);
}

// Gives a client that sends its requests over TCP a DC attachment for the data alone. No queue
// pair is made for it, so unlike in handle_connect a DC failure has nothing to fall back on and
// ends the request with an error.
Reply handle_tcp_attach(const HandlerContext& ctx, const Rail& rail, const proto::TcpAttachRequest& req,
                        std::uint64_t id, vantu::handler::SessionContext* session) {
  auto& server = *rail.server;
  const auto& rctx = *server.context;
  if (!req.has_dct || !server.dci_pool) {
    log::warn(kHandlerTarget, "TcpAttach without DC support — server has no way to RDMA data back");
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  if (rctx.infiniband && req.lid == 0) {
    log::warn(kHandlerTarget,
              "TcpAttach from an InfiniBand peer advertising LID 0; it cannot be addressed over DC and TcpAttach has no "
              "RC fallback");
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  // Drawn before the steps that can still fail. A failed attach just leaves a gap in the ids,
  // which is harmless because the counter moves on and does not give the number out again.
  const std::uint64_t conn_id = server.next_conn_id.fetch_add(1, std::memory_order_relaxed);
  ibv_gid local{};
  if (verbs::query_gid(rctx.device.get(), rctx.port, rctx.gid_index, &local) != 0) {
    log::warn(kHandlerTarget, "TcpAttach: cannot read local GID", {{"error", os_error_text(errno ? errno : EIO)}});
    return error_reply(ctx, MessageType::ServerError, id);
  }
  if (auto st = attach_dc_peer(rail, conn_id, to_gid(req.gid), req.lid, req.dctn, req.dc_key); !st) {
    log::warn(kHandlerTarget, "TcpAttach: cannot address client for DC", {{"error", st.error().one_line()}});
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  // Noted only after the attach succeeded, since before that there is nothing under the id to
  // clean up.
  if (session) session->connections.insert(conn_id);
  proto::TcpAttachResponse r;
  r.conn_id = conn_id;
  r.server_rkey = rail.registration->rkey();
  r.server_base = reinterpret_cast<std::uint64_t>(rail.registration->base());
  r.mtu = server_mtu(rail);
  r.is_dc = true;
  r.server_dctn = server_dctn(rail);
  r.server_dc_key = server_dc_key(rail);
  return codec::encode_reply(*ctx.auth_key, MessageType::TcpAttachOk, id, r);
}

// ---- single-key Read and Write -------------------------------------------------------------------

// At most one Write per configured interval is timed, across all threads.
bool write_timing_due(const HandlerContext& ctx) {
  // Without both a configured interval and a shared timestamp, timing is off. A true result also
  // claims the interval, so a Write should ask once and keep the answer.
  if (!ctx.write_timing_interval_ns || !ctx.last_write_timing_ns) return false;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t now =
      since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::uint64_t last = ctx.last_write_timing_ns->load(std::memory_order_relaxed);
  // A system clock set back gives a gap of 0 instead of a huge wrapped difference. Timing then
  // rests until the clock has passed the stored time by the interval.
  const std::uint64_t gap = now < last ? 0 : now - last;
  if (gap < *ctx.write_timing_interval_ns) return false;
  // Threads that saw the same old timestamp race here and one of them wins. The others find the
  // value changed, get false and do not try again.
  return ctx.last_write_timing_ns->compare_exchange_strong(last, now, std::memory_order_relaxed);
}

std::uint64_t us_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return b < a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(b - a).count());
}

// Serves one key to one client buffer, with the same steps as memory::read_chunked but with a
// message type for each kind of failure: NotFound, InvalidRequest, NoSpace or ServerError. The two
// share their rules on uncommitted blocks and on the window, so a change to one usually belongs in
// the other.
Reply handle_read(const HandlerContext& ctx, const Rail& rail, const proto::TransferRequest& req, std::uint64_t id) {
  auto& bm = *ctx.block_manager;
  auto entry = bm.find_by_key(req.key);
  if (!entry) {
    auto r = bm.resolve_from_storage(req.key);
    if (r) entry = *r;
  }
  if (!entry) {
    ctx.metrics->not_found_total->inc();
    return error_reply(ctx, MessageType::NotFound, id);
  }
  if (!bm.storage()) {
    log::warn(kHandlerTarget, "No storage backend for Read");
    return error_reply(ctx, MessageType::ServerError, id);
  }
  // Only committed bytes inside the value leave the server.
  if (entry->load_state() == BlockState::Allocated) {
    ctx.metrics->not_found_total->inc();
    return error_reply(ctx, MessageType::NotFound, id);
  }
  // The length bounds what may be sent, so it is read once and the whole request is checked
  // against that one value before any chunk moves.
  const std::uint64_t data_len = entry->data_len.load(std::memory_order_acquire);
  std::uint64_t end = 0;
  if (__builtin_add_overflow(req.offset, req.len, &end) || end > data_len) {
    log::warn(kHandlerTarget, BlockError(block::manager::ReadWindow{req.offset, req.len, data_len}).display());
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  handler::RdmaDataPath& dp = *rail.data_path;
  const std::uint64_t s = rail.registration->region()->slab_size();
  if (req.len <= s) {
    memory::BounceSlab slab(*rail.registration);
    if (!slab) {
      log::warn(kHandlerTarget, "No bounce buffers available");
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    if (auto st = vantu::handler::read_chunk(bm, entry->block_id, req.offset, slab.data(), req.len); !st) {
      // The block was replaced or deleted after the lookup. The client gets the same NotFound as
      // for a missing key and can ask again, instead of a server error.
      if (memory::replaced(st.error())) {
        ctx.metrics->not_found_total->inc();
        return error_reply(ctx, MessageType::NotFound, id);
      }
      log::warn(kHandlerTarget,
                fmt::format("Failed to read from storage at offset {}: {}", req.offset, st.error().display()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    if (auto st = handler::post_rdma_write(dp, req.conn_id, slab.index(), req.len, req.remote_addr, req.rkey); !st) {
      log::warn(kHandlerTarget, fmt::format("RDMA write failed: {}", st.error().message()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    return codec::encode_reply(*ctx.auth_key, MessageType::ReadOk, id, proto::ReadResponse{req.len});
  }
  const std::uint64_t n = (req.len + s - 1) / s;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    memory::BounceSlab slab(*rail.registration);
    if (!slab) {
      log::warn(kHandlerTarget, fmt::format("No bounce buffer available for chunk {}", i));
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    std::uint64_t start = 0, at = 0;
    if (__builtin_mul_overflow(i, s, &start)) {
      log::warn(kHandlerTarget, "read chunk_start overflow");
      return error_reply(ctx, MessageType::ServerError, id);
    }
    if (__builtin_add_overflow(start, req.offset, &at)) {
      log::warn(kHandlerTarget, "read storage_offset overflow");
      return error_reply(ctx, MessageType::ServerError, id);
    }
    // The last chunk is whatever is left: with 4096-byte slabs and a request of 10000, chunk 2
    // starts at 8192 and takes 1808 bytes.
    const std::uint64_t len = std::min(req.len - start, s);
    if (auto st = vantu::handler::read_chunk(bm, entry->block_id, at, slab.data(), len); !st) {
      if (memory::replaced(st.error())) {
        ctx.metrics->not_found_total->inc();
        return error_reply(ctx, MessageType::NotFound, id);
      }
      log::warn(kHandlerTarget, fmt::format("Read chunk failed for chunk {}: {}", i, st.error().debug()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    if (auto st = handler::post_rdma_write(dp, req.conn_id, slab.index(), len, saturating_add(req.remote_addr, start),
                                           req.rkey);
        !st) {
      log::warn(kHandlerTarget, fmt::format("RDMA write failed for chunk {}: {}", i, st.error().message()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    total += len;
  }
  return codec::encode_reply(*ctx.auth_key, MessageType::ReadOk, id, proto::ReadResponse{total});
}

// Stores one key from one client buffer. A request of up to one slab goes through persist_at; a
// longer one fills a new block chunk by chunk and replaces the key's value at the commit, so
// readers do not see a half-written value. A full store is counted in no_space_total, while
// running out of slabs gives NoSpace without that count.
Reply handle_write(const HandlerContext& ctx, const Rail& rail, const proto::TransferRequest& req, std::uint64_t id) {
  auto& bm = *ctx.block_manager;
  if (!bm.storage()) {
    log::warn(kHandlerTarget, "No storage backend for Write");
    return error_reply(ctx, MessageType::ServerError, id);
  }
  handler::RdmaDataPath& dp = *rail.data_path;
  const std::uint64_t s = rail.registration->region()->slab_size();
  // Taken before anything else is set up, so a server without free slabs turns a Write away early.
  // It is optional so that the chunked path can let it go before its scope ends.
  std::optional<memory::BounceSlab> first(std::in_place, *rail.registration);
  if (!*first) {
    log::warn(kHandlerTarget, "No bounce buffers available");
    return error_reply(ctx, MessageType::NoSpace, id);
  }
  std::uint64_t total_len = 0;
  if (__builtin_add_overflow(req.offset, req.len, &total_len)) {
    log::warn(kHandlerTarget, "write offset + size overflow");
    return error_reply(ctx, MessageType::InvalidRequest, id);
  }
  if (req.len <= s) {
    memory::BounceSlab& slab = *first;
    const bool timed = write_timing_due(ctx);
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (auto st = handler::post_rdma_read(dp, req.conn_id, slab.index(), req.len, req.remote_addr, req.rkey); !st) {
      log::warn(kHandlerTarget, fmt::format("RDMA read failed: {}", st.error().message()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    // Read for untimed Writes too, because the persist_us metric takes its sample from each
    // fast-path Write that succeeds. Only `t0` and the log line depend on `timed`.
    const auto t1 = std::chrono::steady_clock::now();
    auto r = bm.persist_at(req.key, req.offset, std::span<const std::uint8_t>(slab.data(), req.len));
    if (!r) {
      if (r.error().is<NoSpace>()) {
        ctx.metrics->no_space_total->inc();
        return error_reply(ctx, MessageType::NoSpace, id);
      }
      log::warn(kHandlerTarget, fmt::format("Failed to persist at offset {}: {}", req.offset, r.error().debug()));
      return error_reply(ctx, MessageType::ServerError, id);
    }
    const auto t2 = std::chrono::steady_clock::now();
    ctx.metrics->persist_us->observe(static_cast<double>(us_between(t1, t2)));
    if (timed)
      log::write(log::Level::Debug, kHandlerTarget, "write_timing",
                 {{"size_kb", req.len >> 10},
                  {"rdma_us", us_between(t0, t1)},
                  {"persist_us", us_between(t1, t2)},
                  {"total_us", us_between(t0, t2)},
                  {"path", "fast"}});
    return codec::encode_reply(*ctx.auth_key, MessageType::WriteOk, id, proto::WriteResponse{*r, req.len});
  }
  // The chunk loop takes its own slab in each pass. Keeping this one would make the request hold
  // two, and with a pool of a single slab chunk 0 could not get any.
  first.reset();
  const std::uint64_t n = (req.len + s - 1) / s;
  // From offset 0 a whole value in an empty block; from a later offset a patch of a copy of the
  // value, which must reach the offset.
  auto slot = memory::upload_slot(bm, req.key, req.offset, total_len);
  if (!slot) {
    if (slot.error().is<NoSpace>()) {
      ctx.metrics->no_space_total->inc();
      return error_reply(ctx, MessageType::NoSpace, id);
    }
    log::warn(kHandlerTarget, fmt::format("Failed to allocate storage slot: {}", slot.error().debug()));
    return error_reply(ctx, MessageType::ServerError, id);
  }
  // The way out for each failure once the slot exists: it logs, gives the block back and builds
  // the reply. A plain error_reply after this point would leave the block allocated.
  auto abort_with = [&](std::string text, MessageType code) {
    log::warn(kHandlerTarget, text);
    bm.abort(slot->block_id);
    return error_reply(ctx, code, id);
  };
  const bool timed = write_timing_due(ctx);
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t rdma_us = 0, persist_us = 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    memory::BounceSlab slab(*rail.registration);
    if (!slab) return abort_with(fmt::format("No bounce buffer available for chunk {}", i), MessageType::NoSpace);
    const auto c0 = std::chrono::steady_clock::now();
    std::uint64_t start = 0, at = 0;
    if (__builtin_mul_overflow(i, s, &start)) return abort_with("chunk_start overflow", MessageType::ServerError);
    if (__builtin_add_overflow(start, req.offset, &at)) return abort_with("storage_offset overflow", MessageType::ServerError);
    const std::uint64_t len = std::min(req.len - start, s);
    if (auto st = handler::post_rdma_read(dp, req.conn_id, slab.index(), len, saturating_add(req.remote_addr, start),
                                          req.rkey);
        !st)
      return abort_with(fmt::format("RDMA read failed for chunk {}: {}", i, st.error().message()), MessageType::ServerError);
    const auto c1 = std::chrono::steady_clock::now();
    if (auto st = bm.persist_chunk(slot->block_id, slot->hint, at, std::span<const std::uint8_t>(slab.data(), len)); !st)
      return abort_with(fmt::format("Persist failed for chunk {}: {}", i, st.error().debug()), MessageType::ServerError);
    if (timed) {
      rdma_us += us_between(c0, c1);
      persist_us += us_between(c1, std::chrono::steady_clock::now());
    }
    total += len;
  }
  if (timed)
    log::write(log::Level::Debug, kHandlerTarget, "write_timing",
               {{"size_kb", req.len >> 10},
                {"chunks", n},
                {"rdma_us", rdma_us},
                {"persist_us", persist_us},
                {"total_us", us_between(t0, std::chrono::steady_clock::now())},
                {"path", "chunked"}});
  // A block whose commit failed is aborted too: left uncommitted it would hold its storage forever.
  if (auto st = bm.commit_replacing(slot->block_id, slot->total); !st)
    return abort_with(fmt::format("Failed to mark block persisted: {}", st.error().debug()), MessageType::ServerError);
  return codec::encode_reply(*ctx.auth_key, MessageType::WriteOk, id, proto::WriteResponse{slot->block_id, total});
}

// ---- batches -------------------------------------------------------------------------------------

Reply handle_batch(const HandlerContext& ctx, const Rail& rail, MessageType type, const proto::BatchRequest& req,
                   std::uint64_t id) {
  // Decides the direction for all entries. The Tcp types move the data in the same way and differ
  // in the type and the permitted size of the reply.
  const bool reads = type == MessageType::BatchRead || type == MessageType::TcpBatchRead;
  auto& bm = *ctx.block_manager;
  if (!bm.storage()) {
    log::warn(kHandlerTarget, reads ? "No storage backend for BatchRead" : "No storage backend for BatchWrite");
    return error_reply(ctx, MessageType::ServerError, id);
  }
  memory::TransferContext t{ctx, rail, req.conn_id, rail.registration->region()->slab_size()};
  const std::size_t count = req.entries.size();
  const std::uint64_t slabs = rail.registration->total_slabs();
  // Each running unit holds one slab at a time, so a window no wider than the pool keeps a batch
  // from starving itself. Slabs held by other requests can still leave an entry without one, and
  // that entry then fails alone.
  const std::size_t window = slabs == 0 ? count : static_cast<std::size_t>(std::min<std::uint64_t>(slabs, count));
  // Sized before any thread starts. Each entry belongs to one unit and each unit writes only the
  // elements of its own entries, so no lock is needed.
  std::vector<Result<std::uint64_t>> outcomes(count, Result<std::uint64_t>(0));
  // Write entries of one key are parts of one value: they go together, in their order, on one
  // thread (memory::persist_same_key); distinct keys run in parallel as before.
  std::vector<std::vector<std::size_t>> same_key;
  std::vector<std::size_t> units;  // an entry index, or count + an index into same_key
  units.reserve(count);
  if (!reads && count > 1) {
    // The views point into the keys of `req`, which outlives the map, so no key is copied.
    std::unordered_map<std::string_view, std::size_t> first_of;
    first_of.reserve(count);
    auto as_text = [](proto::ByteView k) { return std::string_view(reinterpret_cast<const char*>(k.data()), k.size()); };
    // Both are indexed by the first entry of a key: its group in same_key, where `count` means
    // none yet, and its place in `units`.
    std::vector<std::size_t> group_of(count, count), unit_at(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
      auto [it, fresh] = first_of.try_emplace(as_text(req.entries[i].key), i);
      if (fresh) {
        unit_at[i] = units.size();
        units.push_back(i);
        continue;
      }
      std::size_t& g = group_of[it->second];
      // The second entry of a key turns the first one's unit into a group. For keys A, B, A, A the
      // units start as [0, 1]; entry 2 makes group {0, 2} and changes units[0] to 4 + 0, and entry
      // 3 joins it. That leaves units [4, 1] with the group {0, 2, 3}.
      if (g == count) {
        g = same_key.size();
        same_key.push_back({it->second});
        units[unit_at[it->second]] = count + g;
      }
      same_key[g].push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) units.push_back(i);
  }
  auto run = [&](std::size_t u) {
    const std::size_t i = units[u];
    if (i >= count) {
      memory::persist_same_key(t, req.entries, same_key[i - count], outcomes);
      return;
    }
    outcomes[i] = reads ? memory::read_chunked(t, req.entries[i]) : memory::persist_chunked(t, req.entries[i]);
  };
  const std::size_t n_units = units.size();
  if (ctx.persist_pool && window > 1) {
    for (std::size_t base = 0; base < n_units; base += window) {
      const std::size_t n = std::min(window, n_units - base);
      // With a window of 3, 8 units run as 3, 3 and 2. The callback refers to locals of this
      // function, so for_each must not return before its units are done.
      ctx.persist_pool->for_each(n, [&](std::size_t u) { run(base + u); });
    }
  } else {
    for (std::size_t u = 0; u < n_units; ++u) run(u);
  }
  proto::BatchResponse resp;
  resp.results.reserve(count);
  // Walks the outcomes in entry order, so result k answers entry k however the units were
  // scheduled. A failed entry carries its text and does not spoil the others: the batch itself is
  // still answered with its Ok type.
  for (auto& o : outcomes) {
    proto::BatchResult r;
    if (o) {
      r.success = true;
      r.bytes = *o;
      resp.total_bytes += *o;
      if (reads) {
        ctx.metrics->read_total->inc();
        ctx.metrics->read_bytes_total->inc_by(static_cast<double>(*o));
      } else {
        ctx.metrics->write_total->inc();
        ctx.metrics->write_bytes_total->inc_by(static_cast<double>(*o));
      }
    } else {
      r.error = o.error().message();
    }
    resp.results.push_back(std::move(r));
  }
  MessageType ok = MessageType::BatchReadOk;
  if (type == MessageType::BatchWrite) ok = MessageType::BatchWriteOk;
  if (type == MessageType::TcpBatchRead) ok = MessageType::TcpBatchReadOk;
  if (type == MessageType::TcpBatchWrite) ok = MessageType::TcpBatchWriteOk;
  auto reply = codec::encode_reply(*ctx.auth_key, ok, id, resp);
  // The plain types have to fit a control message of kCtrlMsgSize, the size of one send slot in
  // the request pipeline. The Tcp types are not held to it.
  if ((type == MessageType::BatchRead || type == MessageType::BatchWrite) && reply.size() > handler::kCtrlMsgSize)
    return error_reply(ctx, MessageType::ServerError, id);
  return reply;
}

}  // namespace

Reply Fabric::rdma_request(const HandlerContext& ctx, MessageType type, vantu::handler::ByteView message,
                           std::uint64_t id, const vantu::handler::RequestOrigin& origin,
                           vantu::handler::SessionContext* session) {
  // The cap depends on the message type; a type without one of its own is held to the control
  // limit when its body is decoded.
  const auto cap = codec::body_cap(type).value_or(proto::BODY_CAP_CTRL);
  switch (type) {
    case MessageType::Connect:
    case MessageType::TcpAttach: {
      auto req = proto::decode<proto::ConnectRequest>(message, cap);
      if (!req) return error_reply(ctx, MessageType::InvalidRequest, id);
      // A new client has no connection id yet, so the rail comes from where the request arrived.
      // The later messages find theirs through the id.
      const auto& rail = rail_for(origin);
      return type == MessageType::Connect ? handle_connect(ctx, *rail, *req, id, session)
                                          : handle_tcp_attach(ctx, *rail, *req, id, session);
    }
    case MessageType::Read:
    case MessageType::Write: {
      auto req = proto::decode<proto::TransferRequest>(message, cap);
      // The bits of a connection id from 40 up are the rail's index: 0x20000000005 belongs to rail
      // 2. The index comes from the client and is checked before it is used. Ids must also stay
      // below 2^48, as the receive poller takes them from a work request id shifted right by 16.
      if (!req || (req->conn_id >> 40) >= rails_.size()) return error_reply(ctx, MessageType::InvalidRequest, id);
      const Rail& rail = *rails_[req->conn_id >> 40];
      return type == MessageType::Read ? handle_read(ctx, rail, *req, id) : handle_write(ctx, rail, *req, id);
    }
    case MessageType::BatchRead:
    case MessageType::BatchWrite:
    case MessageType::TcpBatchRead:
    case MessageType::TcpBatchWrite: {
      auto req = proto::decode<proto::BatchRequest>(message, cap);
      if (!req || (req->conn_id >> 40) >= rails_.size()) return error_reply(ctx, MessageType::InvalidRequest, id);
      return handle_batch(ctx, *rails_[req->conn_id >> 40], type, *req, id);
    }
    default: return error_reply(ctx, MessageType::InvalidRequest, id);
  }
}

}  // namespace fabric

}  // namespace vantu::rdma
