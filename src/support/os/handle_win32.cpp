/*
 * Gives the handle its ownership on Windows: CloseHandle runs on destruction or before move
 * assignment replaces the value.
 */
#include "support/os/handle.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(win32::handle_of(value_));
    value_ = other.value_;
    // The source gives up its value, so its destructor does not close the same handle again.
    other.value_ = kInvalid;
  }
  return *this;
}

Handle::~Handle() {
  if (valid()) ::CloseHandle(win32::handle_of(value_));
}

}  // namespace veltane::os
