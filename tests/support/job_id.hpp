#pragma once
// Valid job ids made from a number, so that a test names its jobs 1, 2, 3 and reads them back
// in that order.

#include <cstdio>
#include <string>

namespace veltane::testing {

// "job_" and the number zero-padded to the 36 characters that follow it.
inline std::string job_id(int n) {
  const std::string digits = std::to_string(n);
  return "job_" + std::string(36 - digits.size(), '0') + digits;
}

// "job_00000000-0000-0000-0000-{n in twelve digits}": the shape of the ids norvane gives.
inline std::string uuid_job_id(int n) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "job_00000000-0000-0000-0000-%012d", n);
  return buffer;
}

}  // namespace veltane::testing
