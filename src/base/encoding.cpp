/*
 * Implements standard padded base64 with a strict decoder, lowercase hex, and percent-encoding for
 * URL parts. The decoder's lookup table is built at compile time from the same alphabet string the
 * encoder indexes, so the two mappings always agree.
 */
#include "base/encoding.h"

#include <array>

namespace sv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every one of the 256 byte values starts at -1, so any byte outside the alphabet, "=" included,
// decodes as illegal.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = DecodeTable();

// The number in the message is the zero-based offset of the offending byte in the input text.
Error Illegal(size_t at) { return Error::format("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Every started group of 3 input bytes becomes 4 characters; for example 5 bytes reserve (5 + 2)
  // / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit value, which is cut into four 6-bit alphabet indexes from the
    // high end.
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // A leftover byte yields two characters plus "==", and two leftover bytes yield three characters
  // plus "=", so the output length is always a multiple of 4.
  if (rest == 1) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    // A trailing group shorter than 4 characters is rejected, and the reported offset is the text
    // length.
    if (text.size() - i < 4) return Illegal(text.size());
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // "=" is accepted only in the third or fourth position of a group, and once one is seen, any
      // later non-"=" character in that group is illegal.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return Illegal(i + k);
      v[k] = kDecode[static_cast<uint8_t>(c)];
      if (v[k] < 0) return Illegal(i + k);
    }
    // Padding may only appear in the last group of the text.
    if (pad > 0 && i + 4 != text.size()) return Illegal(i + 4);
    if (pad == 2 && text[i + 2] != '=') return Illegal(i + 2);
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    // Each "=" drops one byte from the end of the group's 3 decoded bytes.
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    i += 4;
  }
  return out;
}

std::string HexLower(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  // A value of "." or ".." would be a dot segment that clients and servers remove.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The characters are read as unsigned so that bytes of 0x80 and above split into two valid hex
  // digits; for example a space becomes "%20" and "/" becomes "%2F".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace sv
