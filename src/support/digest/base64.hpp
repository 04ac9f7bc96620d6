#pragma once
// Standard Base64 (RFC 4648: alphabet A-Z a-z 0-9 + /, padded with "=" to a multiple of four
// characters), as the workspace read returns a file's bytes in its Base64 mode.

#include <string>
#include <string_view>

namespace veltane::digest {

std::string base64_encode(std::string_view bytes);

}  // namespace veltane::digest
