#include <cstdlib>
#include <cstring>

#include "support/os/environment.hpp"

extern char** environ;

namespace veltane::os {

std::optional<std::string> env_var(std::string_view name) {
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::vector<EnvVar> environment() {
  std::vector<EnvVar> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* text = *entry;
    const char* eq = std::strchr(text, '=');
    // An entry without "=" cannot be passed on as a variable; the platform never makes one.
    if (!eq) continue;
    out.push_back(EnvVar{std::string(text, eq), std::string(eq + 1)});
  }
  return out;
}

bool same_env_name(std::string_view a, std::string_view b) { return a == b; }

}  // namespace veltane::os
