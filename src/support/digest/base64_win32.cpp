#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "support/digest/base64.hpp"

namespace veltane::digest {

std::string base64_encode(std::string_view bytes) {
  // CryptBinaryToStringA takes a 32-bit length, so large inputs go through in chunks whose size
  // is a multiple of three: every chunk but the last then ends without padding.
  constexpr std::size_t kChunk = std::size_t{3} << 26;  // 192 MiB of input per call
  std::string out;
  // One byte more for the terminating NUL that each call writes after its text.
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  std::size_t written = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t n = std::min(kChunk, bytes.size() - pos);
    DWORD size = static_cast<DWORD>(out.size() - written);
    if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(bytes.data() + pos), static_cast<DWORD>(n),
                              CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, out.data() + written, &size)) {
      std::abort();
    }
    written += size;
    pos += n;
  }
  out.resize(written);
  return out;
}

}  // namespace veltane::digest
