#pragma once
// SHA-256 (FIPS 180-4) through the platform's library (OpenSSL's EVP on POSIX, CNG on Windows),
// and the one lower-case hexadecimal rendering that every digest text of the system goes through.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace veltane::digest {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Appends two lower-case hexadecimal digits per byte, the high half first (0x0A gives "0a").
void append_hex_bytes(std::string_view bytes, std::string& out);
void append_hex_bytes(const Sha256Digest& bytes, std::string& out);

// An incremental SHA-256 computation: update any number of times, then finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace veltane::digest
