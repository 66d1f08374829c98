// Names the calling thread for ps/top. The kernel keeps 15 bytes; longer names are cut, never an
// error ("vantu-storage-evictor" becomes "vantu-storage-e").
#pragma once

#include <pthread.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace vantu::block {

inline std::string kernel_thread_name(std::string_view name) {
  return std::string(name.substr(0, std::min<std::size_t>(name.size(), 15)));
}

inline void set_current_thread_name(std::string_view name) {
  const std::string cut = kernel_thread_name(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace vantu::block
