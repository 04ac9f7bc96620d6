#pragma once
// The seed of a randomised crash test: from the named environment variable when it is set, so
// that a run can be repeated, else fresh. It is printed too, for a failure that a test's trace
// does not show (an exception, a crash).

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace veltane::testing {

inline unsigned random_seed(const char* variable) {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv(variable)) seed = static_cast<unsigned>(std::stoul(given));
  std::printf("%s=%u\n", variable, seed);
  std::fflush(stdout);
  return seed;
}

}  // namespace veltane::testing
