#pragma once
// Typed readers for the members of a JSON object: a request's `params`, and later the files
// that come from outside. Each reader names the member in its
// message, trims nothing and treats a member whose value is JSON null as present; the workspace
// tools and the foreground command runner share them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::json::fields {

// The params object itself; anything else, a missing one included, fails with
// "{method} params must be an object.".
std::expected<const json::Object*, std::string> require_object_params(const std::optional<json::Value>& params,
                                                                      std::string_view method);

// A string of at least one byte: "{} must be a non-empty string.".
std::expected<std::string, std::string> require_non_empty_string_param(const json::Object& params,
                                                                       std::string_view name);
// Any string, the empty one too: "{} must be a string.".
std::expected<std::string, std::string> require_string_param(const json::Object& params, std::string_view name);
// Absent gives no value; otherwise a string: "{} must be a string when provided.".
std::expected<std::optional<std::string>, std::string> optional_string_param(const json::Object& params,
                                                                             std::string_view name);
// Absent gives no value; otherwise a JSON number written as digits only that fits an unsigned
// 64-bit integer: "{} must be a non-negative integer when provided.".
std::expected<std::optional<std::uint64_t>, std::string> optional_non_negative_integer_param(
    const json::Object& params, std::string_view name);
// A non-empty array of non-empty strings: "{} must be a non-empty array of strings." for the
// array, then the element message of collect_non_empty_strings.
std::expected<std::vector<std::string>, std::string> require_allowed_roots(const json::Object& params,
                                                                           std::string_view name);
// One string per element, in order; the first element that is not a string of at least one
// byte fails with "{} must contain only non-empty strings.".
std::expected<std::vector<std::string>, std::string> collect_non_empty_strings(const json::Array& items,
                                                                               std::string_view name);

}  // namespace veltane::json::fields
