#include "server/src/admin/admin_service.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <utility>

#include "common/src/log.hpp"
#include "server/src/admin/admin_server.hpp"
#include "server/src/admin/history_tasks.hpp"

namespace vantu::main_linux::admin {

namespace {

constexpr std::string_view kTarget = "vantu::main_linux";

// A start-up rail as the admin API reads it.
class StartRail final : public AdminRail {
 public:
  explicit StartRail(std::shared_ptr<rails::Rail> r) : rail_(std::move(r)) {}
  std::uint64_t index() const override { return rail_->index; }
  std::string device() const override { return rail_->device; }
  std::vector<std::string> addresses() const override { return rail_->addresses; }
  std::uint64_t connection_count() const override { return rail_->connection_count(); }

 private:
  std::shared_ptr<rails::Rail> rail_;
};

boost::asio::ip::tcp::endpoint endpoint_of(const config::SocketAddress& a) {
  sockaddr_storage ss{};
  a.to_sockaddr(ss);
  boost::asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &ss, a.is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ep;
}

class Service final : public admin_hook::AdminService {
 public:
  Service(std::shared_ptr<AdminState> state, std::optional<std::string> path,
          std::shared_ptr<history::PeriodicTask> sampler, std::shared_ptr<history::PeriodicTask> saver,
          config::SocketAddress addr)
      : state_(std::move(state)), path_(std::move(path)), sampler_(std::move(sampler)), saver_(std::move(saver)),
        addr_(addr) {}
  ~Service() override {
    if (sampler_) sampler_->stop();
    if (saver_) saver_->stop();
  }

  void set_tls(std::shared_ptr<TlsConfig> tls) { tls_ = std::move(tls); }
  void stop_tasks() {
    if (sampler_) sampler_->stop();
    if (saver_) saver_->stop();
  }

  // Binds the admin port now, so that the serving line is logged only for a port that is really
  // served; a bind error waits for serve(), which ends the admin server with it.
  bool bind() {
    bound_ = AdminListener::bind(runtime::current().executor(), endpoint_of(addr_));
    return bound_.has_value();
  }

  boost::asio::awaitable<Status> serve() override {
    // The listener lives in this frame, so it closes when the serving race ends it.
    auto listener = std::exchange(bound_, fail("the admin listener is already serving"));
    if (!listener) co_return fail(std::move(listener.error()));
    co_return co_await listener->serve(tls_, state_);
  }

  boost::asio::awaitable<void> stop_history_saver() override {
    if (saver_) co_await saver_->stop_and_wait();
  }

  Status persist_history() override {
    if (!path_) return {};
    return state_->history->persist(*path_);
  }

 private:
  std::shared_ptr<AdminState> state_;
  std::optional<std::string> path_;
  std::shared_ptr<history::PeriodicTask> sampler_;
  std::shared_ptr<history::PeriodicTask> saver_;
  config::SocketAddress addr_;
  std::shared_ptr<TlsConfig> tls_;
  Result<AdminListener> bound_ = fail("the admin listener was never bound");
};

}  // namespace

Result<std::unique_ptr<admin_hook::AdminService>> make_admin_service(admin_hook::AdminInputs in) {
  const std::optional<std::string> path = history::history_path_option(in.history_path);
  auto history = path ? history::MetricsHistory::load(*path) : history::MetricsHistory::create();

  auto state = std::make_shared<AdminState>();
  state->metrics = in.metrics;
  state->blocks = in.block_manager;
  state->index = in.index;
  state->history = history;
  state->storage = in.storage;
  state->drives = resolve_drive_set(in.storage);
  if (!in.rails.empty()) {
    auto list = std::make_shared<RailList>();
    for (auto& r : in.rails) list->push_back(std::make_shared<StartRail>(r));
    state->rails = std::move(list);
  }

  runtime::Runtime& rt = runtime::current();
  auto sampler = history::spawn_history_sampler(rt, history, state);
  auto saver = history::spawn_history_save(rt, path, history);
  auto service = std::make_unique<Service>(state, path, sampler, saver, in.addr);

  config::NetworkConfig net;
  net.tls_cert = in.tls_cert;
  net.tls_key = in.tls_key;
  if (auto st = config::check_tls(net); !st) {
    service->stop_tasks();
    return fail(std::move(st.error()));
  }
  if (in.tls_cert && in.tls_key) {
    auto tls = load_tls_config(in.tls_cert->string(), in.tls_key->string());
    if (!tls) {
      service->stop_tasks();
      return fail(std::move(tls.error()).context("failed to load admin TLS certificates"));
    }
    service->set_tls(std::move(*tls));
  }
  if (service->bind())
    log::info(kTarget, in.tls_cert && in.tls_key ? "Admin endpoint serving HTTPS" : "Admin endpoint serving HTTP",
              {{"addr", in.addr.to_string()}});
  return std::unique_ptr<admin_hook::AdminService>(std::move(service));
}

}  // namespace vantu::main_linux::admin
