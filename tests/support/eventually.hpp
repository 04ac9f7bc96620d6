#pragma once
// Waiting for an event in a test: the tests wait for what must happen, not for a time.

#include <chrono>
#include <thread>

namespace veltane::testing {

// Whether `condition` holds within a minute, asked every 10 ms.
inline bool eventually(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace veltane::testing
