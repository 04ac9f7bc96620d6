#pragma once
// The one way errors are passed up from an std::expected call: VELTANE_TRY(name, call) declares
// `name` as the call's result and, when it holds an error, returns that error (moved) from the
// enclosing function, whose error type must be constructible from it. Where the error is turned
// into another one (an os::Error into a message, a text put in front), write the `if` out.
//
//   VELTANE_TRY(path, fields::required_non_empty_string(params, "path"));
//   use(*path);

#include <expected>
#include <utility>

#define VELTANE_TRY(name, ...) \
  auto name = (__VA_ARGS__);   \
  if (!name) return std::unexpected(std::move(name.error()))
