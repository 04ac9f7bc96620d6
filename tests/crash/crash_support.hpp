#pragma once
// What the crash tests share: the seed of a randomised run and a file's whole text.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace veltane::testing {

// The seed from the named environment variable when it is set, so that a run can be repeated,
// else fresh. It is printed too, for a failure that a test's trace does not show (an exception,
// a crash).
inline unsigned random_seed(const char* variable) {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv(variable)) seed = static_cast<unsigned>(std::stoul(given));
  std::printf("%s=%u\n", variable, seed);
  std::fflush(stdout);
  return seed;
}

// The file's bytes, or nothing when it cannot be opened (it is missing, say).
inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace veltane::testing
