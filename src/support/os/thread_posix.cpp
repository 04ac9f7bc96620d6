#include <pthread.h>

#include <string>
#include <system_error>

#include "support/os/thread.hpp"

namespace veltane::os {

void set_current_thread_name(std::string_view name) {
  std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

Error thread_start_error(const std::error_code& code) {
  // Both categories hold errno values here.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return Error::from_code(code.value());
  }
  // Another library's code has no system number: its own text alone.
  return Error{0, ErrorKind::Other, code.message()};
}

}  // namespace veltane::os
