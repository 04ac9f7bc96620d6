#pragma once
// Typed readers for the members of a JSON object: a request's `params`, runner input, slot
// state and the other objects read member by member. Each reader names the member in its
// message, trims nothing and treats a member whose value is JSON null as present. The messages
// that reach callers, "{name}" being the member:
//   "{method} params must be an object."            require_object_params
//   "{name} must be a string."                      required_string
//   "{name} must be a non-empty string."            required_non_empty_string
//   "{name} must be a string when provided."        optional_string
//   "{name} must be a non-negative integer when provided."   optional_uint
//   "{name} must be {rule}."                        optional_bounded_number
//   "{name} must be a non-empty array."             required_non_empty_array
//   "{name} must be an array of strings."           required_strings
//   "{name} must be a non-empty array of strings."  required_non_empty_strings
//   "{name} must contain only non-empty strings."   the elements of the last two

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::json::fields {

// The params object itself; anything else, a missing one included, fails.
std::expected<const json::Object*, std::string> require_object_params(const std::optional<json::Value>& params,
                                                                      std::string_view method);

// Any string, the empty one too.
std::expected<std::string, std::string> required_string(const json::Object& object, std::string_view name);
// A string of at least one byte.
std::expected<std::string, std::string> required_non_empty_string(const json::Object& object, std::string_view name);
// Absent gives no value; otherwise a string.
std::expected<std::optional<std::string>, std::string> optional_string(const json::Object& object,
                                                                       std::string_view name);
// Absent gives no value; otherwise a JSON number written as digits only that fits an unsigned
// 64-bit integer.
std::expected<std::optional<std::uint64_t>, std::string> optional_uint(const json::Object& object,
                                                                       std::string_view name);

// A number above `above` and at most `at_most`, of any number kind; `rule` says so in words
// ("greater than 0 and at most 3600").
struct NumberBounds {
  double above;
  double at_most;
  std::string_view rule;
};
// Absent gives no value; otherwise a number within the bounds.
std::expected<std::optional<double>, std::string> optional_bounded_number(const json::Object& object,
                                                                          std::string_view name,
                                                                          const NumberBounds& bounds);

// An array with at least one element, of any values.
std::expected<const json::Array*, std::string> required_non_empty_array(const json::Object& object,
                                                                        std::string_view name);
// An array (empty too) of non-empty strings.
std::expected<std::vector<std::string>, std::string> required_strings(const json::Object& object,
                                                                      std::string_view name);
// A non-empty array of non-empty strings.
std::expected<std::vector<std::string>, std::string> required_non_empty_strings(const json::Object& object,
                                                                                std::string_view name);
// One string per element, in order; the first element that is not a string of at least one
// byte fails.
std::expected<std::vector<std::string>, std::string> collect_non_empty_strings(const json::Array& items,
                                                                               std::string_view name);

// The names the request handlers first knew these readers by.
inline std::expected<std::string, std::string> require_non_empty_string_param(const json::Object& params,
                                                                              std::string_view name) {
  return required_non_empty_string(params, name);
}
inline std::expected<std::string, std::string> require_string_param(const json::Object& params,
                                                                    std::string_view name) {
  return required_string(params, name);
}
inline std::expected<std::optional<std::string>, std::string> optional_string_param(const json::Object& params,
                                                                                    std::string_view name) {
  return optional_string(params, name);
}
inline std::expected<std::optional<std::uint64_t>, std::string> optional_non_negative_integer_param(
    const json::Object& params, std::string_view name) {
  return optional_uint(params, name);
}
inline std::expected<std::vector<std::string>, std::string> require_allowed_roots(const json::Object& params,
                                                                                  std::string_view name) {
  return required_non_empty_strings(params, name);
}

}  // namespace veltane::json::fields
