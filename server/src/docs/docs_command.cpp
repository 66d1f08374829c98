// `vantu doc` on the process runtime: the accept loop stays on the asynchronous main, the
// connections go to the runtime's worker threads.
#include "server/src/main_linux/commands.hpp"
#include "server/src/docs/docs_server.hpp"
#include "server/src/main_linux/runtime.hpp"

boost::asio::awaitable<vantu::Status> vantu::main_linux::docs::serve() {
  co_return co_await serve_on(runtime::current().io());
}
