#pragma once
// One health request to the candidate over 127.0.0.1, bounded in time and size. Messages: the
// "health" group listed in candidate_probe.hpp, but the two that end the probe (the probe's).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::candidate_probe {

// The request bytes sent to /healthz.
inline constexpr std::string_view kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
inline constexpr std::chrono::milliseconds kConnectTimeout{250};
inline constexpr std::chrono::milliseconds kReadTimeout{1000};
// The most a health answer may hold, head and body: a health body is a few hundred bytes, so a
// larger answer is a faulty Runtime, refused before it can fill memory.
inline constexpr std::size_t kMaxHealthResponseBytes = 1024 * 1024;
bool status_line_has_200(std::string_view line);
// A parsed body; no value when the Runtime is not ready yet (nobody listens, or not status 200).
// One attempt has one deadline, kConnectTimeout + kReadTimeout from its start, for connecting,
// sending and every read together, so a Runtime that answers a byte at a time is cut off there.
std::expected<std::optional<json::Value>, std::string> candidate_health_get(std::uint16_t port);

}  // namespace veltane::candidate_probe
