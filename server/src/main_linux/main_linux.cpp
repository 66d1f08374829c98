/*
 * Takes a `vantu` process from raw arguments to an exit status. prepare_process comes first, so
 * descriptors 0 to 2 are occupied and the terminate handler is set before any other thread starts.
 * main then builds the runtime, publishes it as the current one and drives async_main on the
 * calling thread, where the parsed command selects its logger and body. Blocking bodies go through
 * the spawn wrappers, and joined folds their two-level result into one status. That status travels
 * back through main to report, after the runtime has shut down.
 */
#include "server/src/main_linux/main_linux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "common/src/log_sinks.hpp"
#include "server/src/main_linux/cli.hpp"
#include "server/src/main_linux/commands.hpp"

namespace vantu::main_linux {

void install_text_logger() {
  auto f = log::Filter::level(log::Threshold::Info);
  log::install_logger(log::stderr_text_sink(f), f);
}

void install_json_logger() {
  auto parsed = log::Filter::from_env(log::kFilterEnv);
  // An unset or malformed variable does not stop the command: the error text goes to
  // default_log_filter, which answers "info" whatever the reason.
  log::Filter f = parsed ? std::move(*parsed) : default_log_filter(parsed.error());
  log::install_logger(log::stderr_json_sink(f), f);
}

namespace {

// The outer level says whether the task finished, the inner one is the command's own status and
// passes through unchanged, failures included. A lost "drive" task gains the context "drive task
// panicked".
vantu::Status joined(runtime::detail::Outcome<vantu::Status> outcome, const char* name) {
  if (outcome) return std::move(*outcome);
  return fail(Error(outcome.error().message).context(fmt::format("{} task panicked", name)));
}

// An exception that reaches the top of a thread is a panic, reported as one.
[[noreturn]] void on_terminate() {
  std::string what = "explicit panic";
  // Null when terminate was called with no exception in flight, for example by destroying a
  // joinable std::thread; the default text then stays.
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  runtime::panic(what);
}

}  // namespace

log::Filter default_log_filter(std::string_view) { return log::Filter::level(log::Threshold::Info); }

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD only probes. Going upwards matters: with the lower descriptors already filled, a
    // closed `fd` is the lowest free one when open runs.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int nfd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // open returns the lowest free descriptor, which is `fd` itself.
    if (nfd >= 0 && nfd != fd) {
      ::dup2(nfd, fd);
      ::close(nfd);
    }
  }
  // Writing to a closed pipe or socket now fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
  // OpenSSL's exit handler frees its global state while runtime threads may still be ending and
  // running OpenSSL's per-thread destructors against it (a crash at exit); the system frees it.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_admin_task(std::vector<std::string> servers,
                                                                                 AdminSubcommand command) {
  // The captures own their values because the body runs on another thread; `mutable` lets it move
  // them out, so it can run only once.
  return runtime::spawn_blocking(
      [servers = std::move(servers), command = std::move(command)]() mutable {
        return admin_cli::run(std::move(command), std::move(servers));
      });
}

boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_drive_task(DriveCommand command) {
  return runtime::spawn_blocking([command = std::move(command)]() mutable { return run_drive_command(std::move(command)); });
}

boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_bench_task(BenchArgs args) {
  return runtime::spawn_blocking([args = std::move(args)]() mutable { return bench_linux::run(std::move(args)); });
}

boost::asio::awaitable<runtime::detail::Outcome<vantu::Status>> spawn_net_task(NetCommand command) {
  return runtime::spawn_blocking([command = std::move(command)]() mutable { return net::run(std::move(command)); });
}

boost::asio::awaitable<vantu::Status> async_main(std::vector<std::string> argv) {
  Cli cli = Cli::parse(argv);
  Commands cmd = std::move(cli.commands);
  // The case numbers follow the order of the alternatives in Commands. If they drift apart,
  // std::get throws std::bad_variant_access.
  switch (cmd.index()) {
    case 0:  // setup
      install_text_logger();
      co_return setup::run(std::move(std::get<SetupArgs>(cmd)));
    case 1:  // start: sets up its own logging
      co_return co_await run_start(std::move(std::get<StartArgs>(cmd)));
    case 2:  // doc
      install_text_logger();
      co_return co_await docs::serve();
    case 3: {  // admin: no logger
      AdminCommand a = std::move(std::get<AdminCommand>(cmd));
      std::vector<std::string> servers = admin_cli::resolve_servers(std::move(a.servers));
      co_return joined(co_await spawn_admin_task(std::move(servers), std::move(a.command)), "admin");
    }
    case 4:
      install_text_logger();
      co_return joined(co_await spawn_drive_task(std::move(std::get<DriveCommand>(cmd))), "drive");
    case 5:
      install_text_logger();
      co_return joined(co_await spawn_bench_task(std::move(std::get<BenchArgs>(cmd))), "bench");
    case 6:
      install_text_logger();
      co_return joined(co_await spawn_net_task(std::move(std::get<NetCommand>(cmd))), "net");
    case 7:
      install_json_logger();
      co_return co_await vantu_router::run(std::move(std::get<RouterCommandArgs>(cmd).args));
  }
  std::abort();
}

vantu::Status main(std::vector<std::string> argv) {
  auto rt = runtime::Runtime::build();
  if (!rt) return fail(std::move(rt.error()));
  // Must precede async_main, since runtime::current() panics while no runtime is set.
  runtime::set_current(rt->get());

  // The asynchronous main runs on this thread; its tasks go to the runtime's workers.
  boost::asio::io_context main_ctx(1);
  // Stays empty unless the completion handler below ran without an exception.
  std::optional<vantu::Status> result;
  boost::asio::co_spawn(main_ctx, async_main(std::move(argv)), [&](std::exception_ptr e, vantu::Status s) {
    if (e) std::rethrow_exception(e);  // terminates: a panic
    result = std::move(s);
  });
  // Returns once async_main has completed and no work is left; only then are the workers stopped.
  main_ctx.run();
  (*rt)->shutdown();
  if (!result) runtime::panic("the asynchronous main ended without a result");
  return std::move(*result);
}

int report(const vantu::Status& status) {
  if (status) return 0;
  std::string text = status.error().render();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace vantu::main_linux

