/*
 * Gives the handle its ownership on POSIX: the descriptor is closed on destruction or before move
 * assignment replaces it.
 */
#include <unistd.h>

#include "support/os/handle.hpp"

namespace veltane::os {

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then mark the handle invalid.
  if (this != &other) {
    if (valid()) ::close(static_cast<int>(value_));
    value_ = other.value_;
    other.value_ = kInvalid;
  }
  return *this;
}

Handle::~Handle() {
  if (valid()) ::close(static_cast<int>(value_));
}

}  // namespace veltane::os
