// The process entry of `vantu`.
#include <string>
#include <vector>

#include "server/src/main_linux/main_linux.hpp"

#ifdef VANTU_JEMALLOC
// jemalloc's built-in options for this program; an operator's MALLOC_CONF is read after them and
// wins. Values of a memory store land on pages the process has never touched, and on a virtual
// machine each first touch of a 4 KiB page is a costly fault: backing the heap with huge pages
// (the system's THP mode is usually `madvise`, so jemalloc must ask) takes one fault per 2 MiB,
// which made new-key writes two to five times faster for a few percent more resident memory.
// Only this program defines it: the plugin and the preload library live in other processes'
// heaps and must not change them.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always";
}
#endif

int main(int argc, char** argv) {
  vantu::main_linux::prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  return vantu::main_linux::report(vantu::main_linux::main(std::move(args)));
}
