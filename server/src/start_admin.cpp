// ADMIN HOOK body of the build without the admin API: checks the TLS pair like the real one would,
// then serves nothing until shutdown.
#include "server/src/start_admin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/src/log.hpp"

namespace vantu::main_linux::admin_hook {

namespace {

class NoAdmin final : public AdminService {
 public:
  boost::asio::awaitable<Status> serve() override {
    // Never ends on its own; the serving race cancels it.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    co_await forever.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Status{};
  }
  boost::asio::awaitable<void> stop_history_saver() override { co_return; }
  Status persist_history() override { return {}; }
};

}  // namespace

Result<std::unique_ptr<AdminService>> prepare_admin(AdminInputs inputs) {
  config::NetworkConfig tls;
  tls.tls_cert = inputs.tls_cert;
  tls.tls_key = inputs.tls_key;
  if (auto st = config::check_tls(tls); !st) return fail(std::move(st.error()));
  log::warn("vantu::main_linux", "admin API is not built into this server; nothing listens on the admin address",
            {{"addr", inputs.addr.to_string()}});
  return std::make_unique<NoAdmin>();
}

}  // namespace vantu::main_linux::admin_hook
