/*
 * Builds the one-shot digest helpers on the incremental Sha256 class and sends both hex overloads
 * through one loop, so raw bytes and finished digests are rendered alike.
 */
#include "support/digest/sha256.hpp"

namespace veltane::digest {

namespace {

void append_hex_range(const std::uint8_t* data, std::size_t size, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The bytes must be unsigned: a negative value shifted right would index before the table.
    // 0xAF gives index 10, then 15: "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
}

}  // namespace

void append_hex_bytes(std::string_view bytes, std::string& out) {
  append_hex_range(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

void append_hex_bytes(const Sha256Digest& bytes, std::string& out) {
  append_hex_range(bytes.data(), bytes.size(), out);
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
  std::string out;
  append_hex_bytes(sha256(bytes), out);
  return out;
}

}  // namespace veltane::digest
