// The `drive` dispatcher, apart from the commands so that their tests do not pull in the benchmarks.
#include <type_traits>
#include <variant>

#include "server/src/main_linux/commands.hpp"
#include "server/src/drive/drive_cmd.hpp"

namespace vantu::main_linux {

vantu::Status run_drive_command(DriveCommand command) {
  return std::visit(
      [](auto& c) -> vantu::Status {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, drive::Reset>) {
          return reset_drive(c);
        } else if constexpr (std::is_same_v<T, drive::Verify>) {
          return print_fsck_report(c.path.string(), false, !c.quick, c.json);
        } else if constexpr (std::is_same_v<T, drive::Fsck>) {
          return print_fsck_report(c.path.string(), c.repair, !c.quick, c.json);
        } else if constexpr (std::is_same_v<T, drive::Health>) {
          return print_health(c);
        } else {
          return run_drive_bench(std::move(c.command));
        }
      },
      command);
}

}  // namespace vantu::main_linux
