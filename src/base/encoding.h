// Text encodings of bytes: standard base64 (RFC 4648, padded, strict) and hex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sv {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string Base64Encode(std::span<const uint8_t> data);
// Strict: the standard alphabet, "=" padding to a multiple of 4, no white space.
// Errors read "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);

std::string HexLower(std::span<const uint8_t> data);

// Percent-encodes everything but RFC 3986 unreserved characters, so that an outside
// value placed in a URL path or query can never change which resource is addressed.
// The whole values "." and ".." are encoded too, since they would be dot segments.
std::string PercentEncode(std::string_view s);

}  // namespace sv
