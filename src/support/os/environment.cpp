#include "support/os/environment.hpp"

#include <algorithm>

namespace veltane::os {

std::vector<EnvVar> adjusted_environment(std::vector<EnvVar> base, const std::vector<std::string>& remove,
                                         const std::vector<EnvVar>& set) {
  auto named = [](std::string_view name) { return [name](const EnvVar& v) { return same_env_name(v.name, name); }; };
  for (const std::string& name : remove) std::erase_if(base, named(name));
  for (const EnvVar& var : set) {
    auto it = std::find_if(base.begin(), base.end(), named(var.name));
    if (it == base.end()) {
      base.push_back(var);
    } else {
      it->value = var.value;
      // A later duplicate of the same name would otherwise shadow or contradict the new value.
      base.erase(std::remove_if(std::next(it), base.end(), named(var.name)), base.end());
    }
  }
  return base;
}

}  // namespace veltane::os
