#include "support/digest/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace veltane::digest {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length, so large inputs go through in chunks whose size is a
  // multiple of three: every chunk but the last then ends without padding.
  constexpr std::size_t kChunk = std::size_t{3} << 26;  // 192 MiB of input per call
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = std::min(kChunk, bytes.size() - pos);
    const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                         reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
    written += static_cast<std::size_t>(produced);
    pos += n;
  }
  out.resize(written);
  return out;
}

}  // namespace veltane::digest
