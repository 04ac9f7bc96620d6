#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

#include "support/digest/sha256.hpp"

namespace veltane::digest {

namespace {

// One algorithm provider for the whole process: opening it is the expensive step, and CNG
// allows hash objects of one provider on any number of threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) std::abort();
    return handle;
  }();
  return provider;
}

}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Context() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

// CNG fails these calls only when it cannot allocate or the algorithm is unavailable; neither
// leaves a meaningful digest to return, so both end the process like any allocation failure.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (BCryptCreateHash(sha256_provider(), &context_->hash, nullptr, 0, nullptr, 0, 0) < 0) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes a 32-bit length.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kChunk ? bytes.size() : kChunk;
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (BCryptHashData(context_->hash, data, static_cast<ULONG>(n), 0) < 0) std::abort();
    bytes.remove_prefix(n);
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  if (BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0) < 0) std::abort();
  return digest;
}

}  // namespace veltane::digest
