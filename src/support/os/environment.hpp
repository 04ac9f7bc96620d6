#pragma once
// The process environment: one variable by name, or all of them, for passing on to children
// whole or adjusted. Names are compared exactly on POSIX and without case on Windows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::os {

struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The value of `name`; nullopt when it is not set (an empty value is a value).
std::optional<std::string> env_var(std::string_view name);

// The whole environment in the order the platform keeps it.
std::vector<EnvVar> environment();

// `base` with every variable named in `remove` taken out and `set` added or replaced.
std::vector<EnvVar> adjusted_environment(std::vector<EnvVar> base, const std::vector<std::string>& remove,
                                         const std::vector<EnvVar>& set);

// Whether two variable names name the same variable on this platform.
bool same_env_name(std::string_view a, std::string_view b);

}  // namespace veltane::os
