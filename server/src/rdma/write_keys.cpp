#include "server/src/rdma/write_keys.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "common/src/log.hpp"
#include "server/src/rdma/handler.hpp"

namespace vantu::rdma::keys {

namespace verbs = vantu_client::verbs;

namespace {

class RegistrationKey final : public RunRegistration {
 public:
  explicit RegistrationKey(std::shared_ptr<memory::MemoryRegistration> mr) : mr_(std::move(mr)) {}
  std::uint32_t rkey() const override { return mr_->rkey(); }
  bool revoke() override { return mr_->deregister(); }

 private:
  std::shared_ptr<memory::MemoryRegistration> mr_;
};

}  // namespace

std::unique_ptr<RunRegistration> run_registration_key(std::shared_ptr<memory::MemoryRegistration> mr) {
  return std::make_unique<RegistrationKey>(std::move(mr));
}

namespace {

constexpr std::string_view kTarget = "vantu::rdma::keys";
// How many free windows a take looks at before it lets the caller grow the pool.
constexpr std::size_t kScan = 16;

// ---- registrations ------------------------------------------------------------------------------

class RegistrationKeys final : public WriteKeys {
 public:
  explicit RegistrationKeys(std::shared_ptr<memory::SharedMemoryPool> pool) : pool_(std::move(pool)) {}
  Result<std::unique_ptr<RunRegistration>> grant(std::uint64_t offset, std::uint64_t len) override {
    auto mr = pool_->protection_domain()->register_memory(pool_->region()->base() + offset, len,
                                                          memory::kRunWriteAccess);
    if (!mr) return fail(std::move(mr.error()));
    return run_registration_key(std::move(*mr));
  }
  std::string_view scheme() const override { return "registrations"; }

 private:
  std::shared_ptr<memory::SharedMemoryPool> pool_;
};

// ---- memory windows -----------------------------------------------------------------------------

std::string os_text(int rc) { return os_error_text(rc > 0 ? rc : (errno ? errno : EIO)); }

// An RC queue pair of the rail connected to itself, which posts binds one at a time and waits
// for each on a completion queue of its own (so no other waiter can take its completion).
struct Binder {
  std::mutex mu;
  std::shared_ptr<server::QpHandle> qp;
  context::CqHandle cq;
  bool ready = false;
};

Status connect_to_itself(const context::RdmaContext& ctx, const ibv_gid& gid, ibv_qp* qp) {
  server::PeerEndpoint self;
  self.gid = gid;
  self.qp_num = qp->qp_num;
  self.psn = 0;
  self.lid = server::current_lid(ctx);
  return server::connect_rc_qp(ctx, qp, 0, self);
}

Result<std::unique_ptr<Binder>> make_binder(const context::RdmaContext& ctx, const ibv_gid& gid) {
  // Nothing is ever posted to its receive queue, so the rail's receive CQ never sees it.
  auto rc = server::create_rc_qp(ctx, {.send_depth = 16, .recv_depth = 1});
  if (!rc) return fail(std::move(rc.error()));
  auto b = std::make_unique<Binder>();
  b->qp = std::move(rc->qp);
  b->cq = std::move(rc->send_cq);
  if (auto st = connect_to_itself(ctx, gid, b->qp->qp); !st) return fail(std::move(st.error()));
  b->ready = true;
  return b;
}

class WindowKeys;

// One upload's key: dropping it unbinds the window before the run can serve anything else.
class WindowKey final : public RunRegistration {
 public:
  WindowKey(std::shared_ptr<WindowKeys> keys, std::size_t id, ibv_mw* mw, std::uint32_t rkey)
      : keys_(std::move(keys)), id_(id), mw_(mw), rkey_(rkey) {}
  ~WindowKey() override;
  std::uint32_t rkey() const override { return rkey_; }
  bool revoke() override;

 private:
  std::shared_ptr<WindowKeys> keys_;
  std::size_t id_;
  ibv_mw* mw_;
  std::uint32_t rkey_;
  enum class State { Bound, Unbindable, Revoked } state_ = State::Bound;
  unsigned dealloc_tries_ = 0;
};

class WindowKeys final : public WriteKeys, public std::enable_shared_from_this<WindowKeys> {
 public:
  WindowKeys(std::shared_ptr<context::RdmaContext> ctx, const ibv_gid& gid,
             std::shared_ptr<memory::SharedMemoryPool> pool, ibv_mr* mr, const WindowSettings& s)
      : ctx_(std::move(ctx)), gid_(gid), pd_(ctx_->pd->handle()), pool_(std::move(pool)), mr_(mr), settings_(s),
        ring_(s.quarantine, s.max) {}

  ~WindowKeys() override {
    // Every key is gone (each holds this): the windows are unbound. Deallocated before the
    // binders and the pool's registration, which cannot be deregistered while one is bound.
    for (Window& w : windows_)
      if (w.mw && w.live)
        if (int rc = ibv_dealloc_mw(w.mw); rc != 0)
          log::error(kTarget, "ibv_dealloc_mw failed", {{"error", os_text(rc)}});
    binders_.clear();
  }

  Status start() {
    for (std::size_t i = 0; i < std::max<std::size_t>(settings_.binders, 1); ++i) {
      auto b = make_binder(*ctx_, gid_);
      if (!b) return fail(std::move(b.error()).context("cannot set up a queue pair for window binds"));
      binders_.push_back(std::move(*b));
    }
    for (std::size_t i = 0; i < settings_.initial; ++i) {
      ibv_mw* mw = ibv_alloc_mw(pd_.get(), IBV_MW_TYPE_1);
      if (!mw) return fail(Error::os(errno ? errno : EIO, "ibv_alloc_mw failed"));
      std::lock_guard lk(mu_);
      const std::size_t id = ring_.add(mw->rkey);
      windows_.push_back({mw, true});
      ring_.give_back(id, mw->rkey, WindowRing::Clock::now());
    }
    // Proves the path once: a bind and an unbind of the region's first byte.
    auto probe = grant(0, 1);
    if (!probe) return fail(std::move(probe.error()).context("a window cannot be bound"));
    return {};
  }

  Result<std::unique_ptr<RunRegistration>> grant(std::uint64_t offset, std::uint64_t len) override {
    const std::uint64_t addr = reinterpret_cast<std::uint64_t>(pool_->region()->base()) + offset;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto w = take_window();
      if (!w) return fail(std::move(w.error()));
      if (auto st = bind(w->mw, mr_, addr, len, IBV_ACCESS_REMOTE_WRITE); !st) {
        lose(w->id);
        (void)retire(w->mw);
        return fail(std::move(st.error()));
      }
      const std::uint32_t key = w->mw->rkey;
      bool fresh = false;
      {
        std::lock_guard lk(mu_);
        fresh = ring_.bound(w->id, key, WindowRing::Clock::now());
      }
      auto granted = std::make_unique<WindowKey>(shared_from_this(), w->id, w->mw, key);
      // A window bound to the run that can be neither unbound nor deallocated stays this upload's
      // key: its end tries again, and the run serves nothing else until a try succeeds.
      if (fresh || !granted->revoke()) return granted;
    }
    return fail("every memory window tried came round to a recent key");
  }

  std::string_view scheme() const override { return "memory windows"; }

  // Unbinds (a bind of length 0) and waits for its completion; only then the window can be taken
  // again. False when it could not be unbound: the caller then deallocates it (retire).
  bool unbind(std::size_t id, ibv_mw* mw) {
    if (auto st = bind(mw, nullptr, 0, 0, 0); !st) {
      log::warn(kTarget, "a memory window could not be unbound; deallocating it", {{"error", st.error().one_line()}});
      lose(id);
      return false;
    }
    std::lock_guard lk(mu_);
    ring_.give_back(id, mw->rkey, WindowRing::Clock::now());
    return true;
  }

  // Never taken again; deallocated by its caller, and not at the end.
  void lose(std::size_t id) {
    std::lock_guard lk(mu_);
    ring_.lose(id);
    windows_[id].live = false;
  }

  // Deallocates a window that could not be unbound, which ends its key too; false while the
  // device refuses, and the key may still write. Only a first failure is logged: later tries come
  // every grace period.
  static bool retire(ibv_mw* mw, bool first = true) {
    if (int rc = ibv_dealloc_mw(mw); rc != 0) {
      if (first) log::error(kTarget, "ibv_dealloc_mw failed; a write key may stay open", {{"error", os_text(rc)}});
      return false;
    }
    return true;
  }

 private:
  struct Window {
    ibv_mw* mw = nullptr;
    bool live = true;
  };
  struct Taken {
    std::size_t id;
    ibv_mw* mw;
  };

  Result<Taken> take_window() {
    {
      std::lock_guard lk(mu_);
      if (auto id = ring_.take(WindowRing::Clock::now())) return Taken{*id, windows_[*id].mw};
      if (ring_.full()) {
        auto id = ring_.take_oldest();
        if (!id) return fail(fmt::format("all {} memory windows are bound", ring_.live()));
        if (!warned_full_) {
          warned_full_ = true;
          log::warn(kTarget,
                    "every memory window is in use or rests after its tags came round; reusing the least recently "
                    "unbound one",
                    {{"windows", ring_.live()}});
        }
        return Taken{*id, windows_[*id].mw};
      }
    }
    // Allocated outside the lock: a device call.
    ibv_mw* mw = ibv_alloc_mw(pd_.get(), IBV_MW_TYPE_1);
    if (!mw) return fail(Error::os(errno ? errno : EIO, "ibv_alloc_mw failed"));
    std::lock_guard lk(mu_);
    const std::size_t id = ring_.add(mw->rkey);
    windows_.push_back({mw, true});
    return Taken{id, mw};
  }

  Binder& acquire() {
    const std::size_t n = binders_.size();
    const std::size_t start = next_binder_.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) {
      Binder& b = *binders_[(start + i) % n];
      if (b.mu.try_lock()) return b;
    }
    Binder& b = *binders_[start % n];
    b.mu.lock();
    return b;
  }

  // After a failed bind the queue pair is in error: reset and connected again.
  void rearm(Binder& b) {
    handler::flush_cq(*b.cq);
    ibv_qp_attr a{};
    a.qp_state = IBV_QPS_RESET;
    if (int rc = verbs::modify_qp(b.qp->qp, &a, IBV_QP_STATE); rc != 0) {
      log::warn(kTarget, "a window binder cannot be reset", {{"error", os_text(rc)}});
      return;
    }
    if (auto st = connect_to_itself(*ctx_, gid_, b.qp->qp); !st) {
      log::warn(kTarget, "a window binder cannot be connected again", {{"error", st.error().one_line()}});
      return;
    }
    b.ready = true;
  }

  Status bind(ibv_mw* mw, ibv_mr* mr, std::uint64_t addr, std::uint64_t len, unsigned access) {
    Binder& b = acquire();
    std::unique_lock lk(b.mu, std::adopt_lock);
    if (!b.ready) rearm(b);
    if (!b.ready) return fail("no window binder is ready");
    const std::uint32_t before = mw->rkey;
    ibv_mw_bind mb{};
    mb.wr_id = handler::next_wr_id().fetch_add(1, std::memory_order_relaxed);
    mb.send_flags = IBV_SEND_SIGNALED;
    mb.bind_info.mr = mr;
    mb.bind_info.addr = addr;
    mb.bind_info.length = len;
    mb.bind_info.mw_access_flags = access;
    if (int rc = ibv_bind_mw(b.qp->qp, mw, &mb); rc != 0) {
      mw->rkey = before;
      return fail(fmt::format("ibv_bind_mw failed: {}", os_text(rc)));
    }
    auto st = handler::wait_completion(*b.cq, mb.wr_id, len ? "memory window bind" : "memory window unbind");
    if (!st) {
      // The verbs leave the key of a failed bind to the caller to restore.
      mw->rkey = before;
      b.ready = false;
      rearm(b);
    }
    return st;
  }

  std::shared_ptr<context::RdmaContext> ctx_;
  ibv_gid gid_;
  context::PdHandle pd_;
  std::shared_ptr<memory::SharedMemoryPool> pool_;
  ibv_mr* mr_;
  WindowSettings settings_;
  std::vector<std::unique_ptr<Binder>> binders_;
  std::atomic<std::size_t> next_binder_{0};
  std::mutex mu_;
  WindowRing ring_;
  std::deque<Window> windows_;  // by ring id
  bool warned_full_ = false;
};

bool WindowKey::revoke() {
  if (state_ == State::Bound) state_ = keys_->unbind(id_, mw_) ? State::Revoked : State::Unbindable;
  if (state_ == State::Unbindable && WindowKeys::retire(mw_, dealloc_tries_++ == 0)) state_ = State::Revoked;
  return state_ == State::Revoked;
}

WindowKey::~WindowKey() { (void)revoke(); }

}  // namespace

// ---- the ring ---------------------------------------------------------------------------------------

WindowRing::WindowRing(std::chrono::nanoseconds quarantine, std::size_t max) : quarantine_(quarantine), max_(max) {}

std::size_t WindowRing::add(std::uint32_t key) {
  Slot s;
  s.key = key;
  slots_.push_back(s);
  ++live_;
  return slots_.size() - 1;
}

bool WindowRing::may_bind(const Slot& s, Clock::time_point now) const {
  if (!s.started) return true;
  const bool comes_round = s.rest || distance(s, ibv_inc_rkey(s.key)) < s.distance;
  return !comes_round || rested(s, now);
}

std::optional<std::size_t> WindowRing::take(Clock::time_point now) {
  const std::size_t n = std::min(free_.size(), kScan);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t id = free_[i];
    if (!may_bind(slots_[id], now)) continue;
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
    return id;
  }
  return std::nullopt;
}

std::optional<std::size_t> WindowRing::take_oldest() {
  if (free_.empty()) return std::nullopt;
  const std::size_t id = free_.front();
  free_.pop_front();
  return id;
}

bool WindowRing::bound(std::size_t id, std::uint32_t key, Clock::time_point now) {
  Slot& s = slots_[id];
  const bool round = !s.started || s.rest || distance(s, key) < s.distance;
  const bool fresh = !s.started || !round || rested(s, now);
  s.key = key;
  if (round) {
    s.round_first = key;
    s.distance = 0;
    s.started = true;
    s.rest = false;
  } else {
    s.distance = distance(s, key);
  }
  return fresh;
}

void WindowRing::give_back(std::size_t id, std::uint32_t key, Clock::time_point now) {
  Slot& s = slots_[id];
  if (s.started) {
    const std::uint32_t d = distance(s, key);
    if (d < s.distance) s.rest = true;
    else s.distance = d;
  }
  s.key = key;
  s.last_revoked = now;
  free_.push_back(id);
}

void WindowRing::lose(std::size_t id) {
  Slot& s = slots_[id];
  if (!s.live) return;
  s.live = false;
  --live_;
  for (auto it = free_.begin(); it != free_.end(); ++it)
    if (*it == id) {
      free_.erase(it);
      break;
    }
}

// ---- choosing -----------------------------------------------------------------------------------------

std::shared_ptr<WriteKeys> registration_keys(std::shared_ptr<memory::SharedMemoryPool> pool) {
  return std::make_shared<RegistrationKeys>(std::move(pool));
}

Result<std::shared_ptr<WriteKeys>> window_keys(const std::shared_ptr<context::RdmaContext>& ctx, const ibv_gid& gid,
                                               std::shared_ptr<memory::SharedMemoryPool> pool,
                                               const WindowSettings& settings) {
  auto* reg = dynamic_cast<context::VerbsRegistration*>(pool->registration().get());
  if (!reg) return fail("the pool's registration was not made through the verbs layer");
  auto k = std::make_shared<WindowKeys>(ctx, gid, std::move(pool), reg->mr(), settings);
  if (auto st = k->start(); !st) return fail(std::move(st.error()));
  return k;
}

std::shared_ptr<WriteKeys> write_keys_for(const std::shared_ptr<context::RdmaContext>& ctx, const ibv_gid& gid,
                                          std::shared_ptr<memory::SharedMemoryPool> pool,
                                          const WindowSettings& settings) {
  if (!ctx->mem_windows) {
    log::info(kTarget, "Upload write keys are registrations of each run (the device has no memory windows)",
              {{"device", ctx->device_name}});
    return registration_keys(std::move(pool));
  }
  auto w = window_keys(ctx, gid, pool, settings);
  if (w) {
    log::info(kTarget, "Upload write keys are memory windows bound to each run",
              {{"device", ctx->device_name}, {"windows", settings.initial}, {"binders", settings.binders}});
    return std::move(*w);
  }
  log::warn(kTarget, "memory windows cannot be used; upload write keys are registrations of each run",
            {{"device", ctx->device_name}, {"error", w.error().one_line()}});
  return registration_keys(std::move(pool));
}

}  // namespace vantu::rdma::keys
