#pragma once
// The error record of a Capability Provider invocation or health check: a code beginning
// "capability_provider_", a complete sentence and a details object ({} when it carries nothing).
// The dispatcher turns it into an error envelope that keeps all three.

#include <string>
#include <utility>

#include "support/json/value.hpp"

namespace veltane::providers {

struct ProviderError {
  std::string code;
  std::string message;
  json::Object details;

  json::Value to_json() const {
    return json::Value(json::Object{{"code", code}, {"details", json::Value(details)}, {"message", message}});
  }
};

inline ProviderError provider_error(std::string code, std::string message, json::Object details = {}) {
  return ProviderError{std::move(code), std::move(message), std::move(details)};
}

}  // namespace veltane::providers
