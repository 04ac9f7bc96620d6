#include "support/digest/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace veltane::digest {

namespace {

void append_hex_range(const std::uint8_t* data, std::size_t size, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + size * 2);
  for (std::size_t i = 0; i < size; ++i) {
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

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

// OpenSSL fails these calls only when it cannot allocate or the digest is unavailable; neither
// leaves a meaningful digest to return, so both end the process like any allocation failure.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &size) != 1 || size != digest.size()) std::abort();
  return digest;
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
