#pragma once
// The opaque handle of the platform layer: an open file, directory or reference, closed when
// the handle goes. Headers pass it around; only the platform files see the descriptor (or
// HANDLE) inside.

#include <cstdint>

namespace veltane::os {

// An open file or directory, closed when the handle goes; never inherited by child processes.
class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(other.value_) { other.value_ = kInvalid; }
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();

  bool valid() const { return value_ != kInvalid; }
  // The platform's descriptor or handle value; meaningful only to the platform layer.
  std::intptr_t native() const { return value_; }
  static Handle adopt(std::intptr_t value) { return Handle(value); }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit Handle(std::intptr_t value) : value_(value) {}
  std::intptr_t value_ = kInvalid;
};

}  // namespace veltane::os
