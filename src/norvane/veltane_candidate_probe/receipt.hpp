#pragma once
// The ownership receipt the Runtime writes into its lease, read bounded and checked field by
// field. Messages: the "receipt" group listed in candidate_probe.hpp, from "Unable to read
// candidate probe receipt {}: {}" on, but kLeaseMismatch and the identity check (the probe's).

#include <cstdint>
#include <expected>
#include <string>

namespace veltane::candidate_probe {

struct CandidateProbeReceipt {
  std::uint64_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  std::string host;
  std::string version;
  std::string commit;
};

// The largest receipt read; a receipt is a few hundred bytes.
inline constexpr std::uint64_t kReceiptMaxBytes = 1024 * 1024;
std::expected<CandidateProbeReceipt, std::string> read_candidate_receipt(const std::string& path);

}  // namespace veltane::candidate_probe
