/*
 * Encodes batches of cache events as MessagePack and serves them on two ZeroMQ sockets, both
 * driven by one background thread. ZeroMQ sockets must not be shared between threads, so once that
 * thread runs, the public calls leave messages, flags and settings under the mutex and the loop
 * acts on them at its next pass. A published batch goes both into the outbox for live sending and
 * into the history, from which replay requests are answered by sequence. The loop also turns
 * subscription and monitor events into the counts that waiting tests see through the condition
 * variable.
 */
#include "tests/fakes/fake_vllm/fake_kv_events.hpp"

#include <fmt/format.h>
#include <msgpuck.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vantu_fakes {

namespace {

struct Mp {
  std::string b;
  template <class F>
  Mp& put(std::size_t n, F f) {
    // Callers pass the largest size the encoding can take, and the encoder returns the end of what
    // it wrote, so only the used bytes are kept. For example u(5) reserves 9 bytes and appends 1.
    std::string tmp(n, '\0');
    char* e = f(tmp.data());
    b.append(tmp.data(), static_cast<std::size_t>(e - tmp.data()));
    return *this;
  }
  Mp& arr(std::size_t n) { return put(5, [&](char* p) { return mp_encode_array(p, static_cast<std::uint32_t>(n)); }); }
  Mp& map(std::uint32_t n) { return put(5, [&](char* p) { return mp_encode_map(p, n); }); }
  Mp& str(std::string_view s) {
    return put(5 + s.size(), [&](char* p) { return mp_encode_str(p, s.data(), static_cast<std::uint32_t>(s.size())); });
  }
  Mp& u(std::uint64_t v) { return put(9, [&](char* p) { return mp_encode_uint(p, v); }); }
  Mp& d(double v) { return put(9, [&](char* p) { return mp_encode_double(p, v); }); }
  Mp& nil() { return put(1, [&](char* p) { return mp_encode_nil(p); }); }
};

// Big-endian, so the most significant byte comes first: 258 gives six zero bytes, then 1, then 2.
// The replay parser in run() reads the same layout.
std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (56 - 8 * i));
  return s;
}

// An IPv6 literal needs brackets to keep its colons apart from the one before the port. Port 0
// becomes the wildcard "*", which lets the system choose, and port_of() then finds the result.
std::string endpoint(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("tcp://[{}]:{}", host, port == 0 ? "*" : std::to_string(port));
  return fmt::format("tcp://{}:{}", host, port == 0 ? "*" : std::to_string(port));
}

std::uint16_t port_of(const zmq::socket_t& s) {
  std::string ep = s.get(zmq::sockopt::last_endpoint);
  return static_cast<std::uint16_t>(std::stoi(ep.substr(ep.rfind(':') + 1)));
}

void send_parts(zmq::socket_t& s, const std::vector<std::string>& parts) {
  // Every part but the last carries sndmore, which makes them one atomic message. An empty list
  // sends nothing.
  for (std::size_t i = 0; i < parts.size(); ++i)
    s.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

double now_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

}  // namespace

KvEventSpec KvEventSpec::stored(std::vector<std::uint64_t> hashes, std::vector<std::uint32_t> tokens, std::uint64_t block_size,
                                std::optional<std::uint64_t> parent, std::string medium) {
  KvEventSpec e;
  e.type = Type::Stored;
  e.block_hashes = std::move(hashes);
  e.token_ids = std::move(tokens);
  e.block_size = block_size;
  e.parent = parent;
  e.medium = std::move(medium);
  return e;
}

KvEventSpec KvEventSpec::removed(std::vector<std::uint64_t> hashes, std::string medium) {
  KvEventSpec e;
  e.type = Type::Removed;
  e.block_hashes = std::move(hashes);
  e.medium = std::move(medium);
  return e;
}

KvEventSpec KvEventSpec::cleared() {
  KvEventSpec e;
  e.type = Type::Cleared;
  return e;
}

std::string encode_kv_batch(const std::vector<KvEventSpec>& events, double timestamp) {
  Mp m;
  // MessagePack writes counts ahead of contents, so each arr() and map() count here must match
  // exactly what follows. A key added to an event without raising its map count would corrupt the
  // rest of the batch.
  m.arr(2).d(timestamp).arr(events.size());
  for (const auto& e : events) {
    if (e.type == KvEventSpec::Type::Cleared) {
      m.map(1).str("type").str("AllBlocksCleared");
      continue;
    }
    if (e.type == KvEventSpec::Type::Removed) {
      m.map(3).str("type").str("BlockRemoved").str("block_hashes").arr(e.block_hashes.size());
      for (auto h : e.block_hashes) m.u(h);
      m.str("medium").str(e.medium);
      continue;
    }
    m.map(6).str("type").str("BlockStored").str("block_hashes").arr(e.block_hashes.size());
    for (auto h : e.block_hashes) m.u(h);
    // The key is written even without a parent, with nil as its value, so the map keeps its six
    // pairs.
    m.str("parent_block_hash");
    if (e.parent) m.u(*e.parent);
    else m.nil();
    m.str("token_ids").arr(e.token_ids.size());
    for (auto t : e.token_ids) m.u(t);
    m.str("block_size").u(e.block_size);
    m.str("medium").str(e.medium);
  }
  return m.b;
}

struct FakeKvPublisher::Impl {
  std::string host;
  // Declared before the sockets so that it is destroyed after them: terminating a context blocks
  // until its sockets are closed.
  zmq::context_t ctx;
  std::optional<zmq::socket_t> pub;
  std::optional<zmq::socket_t> monitor;
  zmq::socket_t router{ctx, zmq::socket_type::router};
  std::uint16_t pub_port = 0;
  std::uint16_t replay_port = 0;
  int monitor_seq = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<std::vector<std::string>> outbox;  // live messages to send
  bool kill_pub = false, restart_pub = false;
  // Payloads by sequence. The ordering lets a replay start at any number with lower_bound and lets
  // publish() drop the lowest entries first.
  std::map<std::uint64_t, std::string> history;
  std::uint64_t next_seq = 0;
  ReplayMode mode = ReplayMode::Complete;
  std::chrono::milliseconds slow_by{3000};
  std::size_t connections = 0;
  std::size_t subscriptions = 0;
  std::size_t replays = 0;
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::vector<std::vector<std::string>> replies;
  };
  // Delayed replay answers, touched by the loop thread alone and therefore used without the mutex.
  std::vector<Due> due;
  std::atomic<bool> stop{false};
  std::thread loop;

  void bind_pub(const std::string& ep) {
    pub.emplace(ctx, zmq::socket_type::xpub);
    pub->set(zmq::sockopt::linger, 0);
    pub->set(zmq::sockopt::ipv6, 1);
    // Passes every subscribe message up, duplicates included. By default a second subscriber to
    // the same topic would go unnoticed and the subscription count would stay too low.
    pub->set(zmq::sockopt::xpub_verboser, 1);
    // A publisher drops messages for a subscriber whose queue is full, so the limit is set high to
    // keep bursts whole.
    pub->set(zmq::sockopt::sndhwm, 1000000);
    // Each bind gets a new inproc name, so a restart does not collide with the previous monitor's
    // address. The monitor is attached before bind() so that the first accepted connection is also
    // reported.
    const std::string mon = fmt::format("inproc://fake-kv-pub-{}", monitor_seq++);
    zmq_socket_monitor(pub->handle(), mon.c_str(), ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    monitor.emplace(ctx, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->connect(mon);
    pub->bind(ep);
    pub_port = port_of(*pub);
  }

  void answer(const std::string& id, std::uint64_t start) {
    std::vector<std::vector<std::string>> replies;
    ReplayMode m;
    std::chrono::milliseconds slow;
    {
      std::lock_guard l(mu);
      ++replays;
      m = mode;
      slow = slow_by;
      bool skip = false;
      for (auto it = history.lower_bound(start); it != history.end(); ++it) {
        // Drops every other batch beginning with the first: a replay from 5 over 5, 6, 7, 8
        // answers 6 and 8.
        if (m == ReplayMode::Holes && (skip = !skip)) continue;
        replies.push_back({id, "", "r", be64(it->first), it->second});
      }
      cv.notify_all();
    }
    if (m == ReplayMode::None) return;
    // The end of a replay is marked by a sequence with all bits set and an empty payload. It
    // follows even when no batch matched, but not in mode None, which counts the request and stays
    // silent.
    replies.push_back({id, "", "r", be64(~std::uint64_t{0}), ""});
    if (m == ReplayMode::Slow) {
      due.push_back({std::chrono::steady_clock::now() + slow, std::move(replies)});
      return;
    }
    for (const auto& r : replies) send_parts(router, r);
  }

  void run() {
    while (!stop.load()) {
      std::deque<std::vector<std::string>> out;
      bool do_kill, do_restart;
      {
        // Messages and flags are taken in one short lock, so callers do not wait on socket work.
        // Kill is handled before restart, so both requested within one pass close the publisher
        // and bind it again.
        std::lock_guard l(mu);
        out.swap(outbox);
        do_kill = kill_pub;
        do_restart = restart_pub;
        kill_pub = restart_pub = false;
      }
      if (do_kill) {
        pub.reset();
        monitor.reset();
        std::lock_guard l(mu);
        connections = 0;
        cv.notify_all();
      }
      if (do_restart && !pub) bind_pub(endpoint(host, pub_port));
      // While the publisher is closed, messages already taken from the outbox are dropped. Batches
      // from publish() can still be replayed from the history.
      if (pub)
        for (const auto& m : out) send_parts(*pub, m);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = due.begin(); it != due.end();) {
        if (it->at <= now) {
          for (const auto& r : it->replies) send_parts(router, r);
          it = due.erase(it);
        } else {
          ++it;
        }
      }

      std::vector<zmq::pollitem_t> items = {{router.handle(), 0, ZMQ_POLLIN, 0}};
      if (pub) {
        items.push_back({pub->handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({monitor->handle(), 0, ZMQ_POLLIN, 0});
      }
      // Nothing wakes the poll when a caller queues work, so this timeout bounds how long new
      // messages, flags, due replies and the stop request wait.
      zmq::poll(items, std::chrono::milliseconds(2));
      std::vector<zmq::message_t> frames;
      while (zmq::recv_multipart(router, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        // Expects the peer's identity, an empty delimiter and an 8-byte start sequence; other
        // shapes are ignored without an answer. The frames are cleared each round because
        // recv_multipart appends.
        if (frames.size() == 3 && frames[1].size() == 0 && frames[2].size() == 8) {
          std::uint64_t start = 0;
          for (int i = 0; i < 8; ++i) start = (start << 8) | static_cast<const unsigned char*>(frames[2].data())[i];
          answer(frames[0].to_string(), start);
        }
        frames.clear();
      }
      if (!pub) continue;
      zmq::message_t m;
      while (pub->recv(m, zmq::recv_flags::dontwait)) {
        // An XPUB socket receives subscriptions as messages whose first byte is 1, and
        // unsubscriptions with 0. The count is cumulative and does not go down.
        if (m.size() >= 1 && static_cast<const char*>(m.data())[0] == 1) {
          std::lock_guard l(mu);
          ++subscriptions;
          cv.notify_all();
        }
      }
      while (zmq::recv_multipart(*monitor, std::back_inserter(frames), zmq::recv_flags::dontwait)) {
        std::uint16_t ev = 0;
        // The first monitor frame starts with the 16-bit event number; memcpy reads it without
        // relying on alignment.
        if (!frames.empty() && frames[0].size() >= 2) std::memcpy(&ev, frames[0].data(), 2);
        frames.clear();
        std::lock_guard l(mu);
        if (ev == ZMQ_EVENT_ACCEPTED) ++connections;
        else if (ev == ZMQ_EVENT_DISCONNECTED && connections > 0) --connections;
        cv.notify_all();
      }
    }
  }
};

FakeKvPublisher::FakeKvPublisher(std::string host, std::uint16_t pub_port, std::uint16_t replay_port)
    : impl_(std::make_unique<Impl>()) {
  // Both sockets are bound before the thread starts, so the real ports are known when the
  // constructor returns, and a failed bind throws with no thread to join.
  Impl& f = *impl_;
  f.host = std::move(host);
  f.router.set(zmq::sockopt::linger, 0);
  f.router.set(zmq::sockopt::ipv6, 1);
  f.router.bind(endpoint(f.host, replay_port));
  f.replay_port = port_of(f.router);
  f.bind_pub(endpoint(f.host, pub_port));
  f.loop = std::thread([&f] { f.run(); });
}

FakeKvPublisher::~FakeKvPublisher() {
  impl_->stop = true;
  impl_->loop.join();
}

std::uint16_t FakeKvPublisher::pub_port() const { return impl_->pub_port; }
std::uint16_t FakeKvPublisher::replay_port() const { return impl_->replay_port; }

std::uint64_t FakeKvPublisher::publish(const std::vector<KvEventSpec>& events) {
  std::string payload = encode_kv_batch(events, now_s());
  // Taking the number and queueing the message under one lock keeps the live order equal to the
  // sequence order.
  std::lock_guard l(impl_->mu);
  const std::uint64_t seq = impl_->next_seq++;
  impl_->history[seq] = payload;
  while (impl_->history.size() > 100000) impl_->history.erase(impl_->history.begin());
  impl_->outbox.push_back({"kv", be64(seq), std::move(payload)});
  return seq;
}

void FakeKvPublisher::publish_frames(std::vector<std::string> frames) {
  std::lock_guard l(impl_->mu);
  impl_->outbox.push_back(std::move(frames));
}

// Jumping from 10 to 15 leaves 10 to 14 missing from both the live stream and the replays, while
// older batches stay replayable.
void FakeKvPublisher::set_next_seq(std::uint64_t seq) {
  std::lock_guard l(impl_->mu);
  impl_->next_seq = seq;
  if (seq == 0) impl_->history.clear();  // a restarted server starts its history over
}

void FakeKvPublisher::replay_mode(ReplayMode mode, std::chrono::milliseconds slow_by) {
  std::lock_guard l(impl_->mu);
  impl_->mode = mode;
  impl_->slow_by = slow_by;
}

// Sets a flag only; the loop closes the socket on its next pass and then resets the connection
// count to 0. The replay endpoint keeps answering.
void FakeKvPublisher::kill() {
  std::lock_guard l(impl_->mu);
  impl_->kill_pub = true;
}

void FakeKvPublisher::restart() {
  std::lock_guard l(impl_->mu);
  impl_->restart_pub = true;
}

std::size_t FakeKvPublisher::subscribers() const {
  std::lock_guard l(impl_->mu);
  return impl_->connections;
}

bool FakeKvPublisher::wait_subscribers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // A connection alone is not enough: its subscription arrives later, and a batch published in
  // between would not reach it. Returns false if the condition still fails at the timeout.
  return impl_->cv.wait_for(l, timeout, [&] { return impl_->connections == n && impl_->subscriptions >= n; });
}

std::size_t FakeKvPublisher::replay_requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->replays;
}

}  // namespace vantu_fakes
