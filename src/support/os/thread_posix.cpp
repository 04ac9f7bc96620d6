/*
 * Names the calling thread, cut to 15 bytes because Linux refuses longer names.
 */
#include <pthread.h>

#include <string>

#include "support/os/thread.hpp"

namespace veltane::os {

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace veltane::os
