/*
 * Turns members of a JSON object into typed values, or into a message that starts with the
 * member's name. The member readers look the name up first and test the kind before they call the
 * accessor for it; the two string-array readers then pass their elements to
 * collect_non_empty_strings. Failures travel in the std::expected. Strings come back as copies,
 * while the object and array readers return pointers into the caller's JSON.
 */
#include "support/json/fields.hpp"

namespace veltane::json::fields {

namespace {

std::string named(std::string_view name, std::string_view rest) {
  std::string message(name);
  message += rest;
  return message;
}

}  // namespace

// The returned pointer refers into `params`, so the caller must keep that optional alive and
// unchanged while using it; a temporary argument would leave it dangling.
std::expected<const json::Object*, std::string> require_object_params(const std::optional<json::Value>& params,
                                                                      std::string_view method) {
  if (!params || !params->is_object()) return std::unexpected(named(method, " params must be an object."));
  return &params->as_object();
}

std::expected<std::string, std::string> required_non_empty_string(const json::Object& object, std::string_view name) {
  const json::Value* v = object.find(name);
  // The order of the tests matters: a missing member gives a null pointer, and as_string is
  // reached only once the kind is known.
  if (!v || !v->is_string() || v->as_string().empty()) {
    return std::unexpected(named(name, " must be a non-empty string."));
  }
  return v->as_string();
}

std::expected<std::string, std::string> required_string(const json::Object& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_string()) return std::unexpected(named(name, " must be a string."));
  return v->as_string();
}

std::expected<std::optional<std::string>, std::string> optional_string(const json::Object& object,
                                                                       std::string_view name) {
  const json::Value* v = object.find(name);
  // This is a success that holds an empty optional, so callers test twice: the expected for an
  // error, then the optional for absence.
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(named(name, " must be a string when provided."));
  return std::optional<std::string>(v->as_string());
}

std::expected<std::optional<std::uint64_t>, std::string> optional_uint(const json::Object& object,
                                                                       std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v) return std::optional<std::uint64_t>();
  // Only the UInt kind qualifies: 1.0, -1 and numbers beyond 64 bits have other kinds.
  if (!v->is_uint()) return std::unexpected(named(name, " must be a non-negative integer when provided."));
  return std::optional<std::uint64_t>(v->as_uint());
}

std::expected<std::optional<double>, std::string> optional_bounded_number(const json::Object& object,
                                                                          std::string_view name,
                                                                          const NumberBounds& bounds) {
  const json::Value* v = object.find(name);
  if (!v) return std::optional<double>();
  if (v->is_number()) {
    const double number = v->as_double();
    // With bounds 0 and 10, 0 fails and 10 passes. A NaN would fail the comparisons and end at the
    // message below.
    if (number > bounds.above && number <= bounds.at_most) return std::optional<double>(number);
  }
  // Reached for a wrong kind and for a number out of range alike, so `rule` has to state the whole
  // requirement. It carries no full stop, since one is added here.
  std::string message = named(name, " must be ");
  message += bounds.rule;
  message += '.';
  return std::unexpected(std::move(message));
}

std::expected<const json::Array*, std::string> required_non_empty_array(const json::Object& object,
                                                                        std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_array() || v->as_array().empty()) return std::unexpected(named(name, " must be a non-empty array."));
  // Points into `object`, which must outlive its use. The elements are unchecked, so the caller
  // has to test their kinds.
  return &v->as_array();
}

std::expected<std::vector<std::string>, std::string> required_strings(const json::Object& object,
                                                                      std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_array()) return std::unexpected(named(name, " must be an array of strings."));
  return collect_non_empty_strings(v->as_array(), name);
}

std::expected<std::vector<std::string>, std::string> required_non_empty_strings(const json::Object& object,
                                                                                std::string_view name) {
  const json::Value* v = object.find(name);
  // An empty array stops here, while [""] passes this test and fails in the collector with the
  // other message.
  if (!v || !v->is_array() || v->as_array().empty()) {
    return std::unexpected(named(name, " must be a non-empty array of strings."));
  }
  return collect_non_empty_strings(v->as_array(), name);
}

// `name` serves only the message, which names the array and not the position of the bad element.
// On failure the strings gathered so far are dropped, so a caller gets the full list or none.
std::expected<std::vector<std::string>, std::string> collect_non_empty_strings(const json::Array& items,
                                                                               std::string_view name) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const json::Value& item : items) {
    if (!item.is_string() || item.as_string().empty()) {
      return std::unexpected(named(name, " must contain only non-empty strings."));
    }
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace veltane::json::fields
