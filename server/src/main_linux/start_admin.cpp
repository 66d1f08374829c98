// ADMIN HOOK body: the admin API library serves the admin port and keeps the metrics history.
#include "server/src/main_linux/start_admin.hpp"

#include "server/src/admin/admin_service.hpp"

namespace vantu::main_linux::admin_hook {

Result<std::unique_ptr<AdminService>> prepare_admin(AdminInputs inputs) {
  return admin::make_admin_service(std::move(inputs));
}

}  // namespace vantu::main_linux::admin_hook
