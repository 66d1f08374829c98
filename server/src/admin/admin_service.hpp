// The admin API as start-up runs it: the history, the admin state, the history tasks and the
// listener behind start-up's admin hook.
#pragma once

#include "server/src/main_linux/start_admin.hpp"

namespace vantu::main_linux::admin {

// Loads (or creates) the history, builds the state, starts the sampler and the saver, then checks
// and loads TLS; on a TLS failure the two tasks are stopped before the error returns.
Result<std::unique_ptr<admin_hook::AdminService>> make_admin_service(admin_hook::AdminInputs inputs);

}  // namespace vantu::main_linux::admin
