// The receiver's own QR code encoder and the PNG picture of its symbols.
//
// Scope: error correction level M, versions 1 to 4 (21 to 33 modules a side), one
// segment in alphanumeric or byte mode, 7-bit ASCII text only. That is all the join
// address needs, and keeps the encoder small enough to check against worked examples.
//
// Contract:
//  - Encode(text) returns the finished, masked symbol, or one of exactly three errors:
//      "qr: non-ascii not supported"  any byte >= 128 (checked before the length)
//      "qr: payload too long"         more than 90 alphanumeric / 62 byte characters
//      "qr: codeword count mismatch"  the assembled codewords disagree with the version
//                                     table (a guard; unreachable with the shipped table)
//  - PNG(text, scale) returns a complete PNG file of the symbol, or Encode's error
//    unchanged, or "qr: bad scale <n>" for a scale below 1, or "qr: png: <libpng message>".
//
// Thread safety: every function here keeps no state and reads only the constexpr
// tables of tables.h, so any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace sv::qr {

// Square list of rows; grid[y][x] is the module at column x, row y; true = dark.
// Holds the symbol only, without quiet zone.
using Grid = std::vector<std::vector<bool>>;

// The finished symbol for text, masked with the mask of lowest penalty.
Result<Grid> Encode(std::string_view text);

// RGBA PNG of the symbol: scale x scale pixels a module, a 4-module white quiet zone,
// dark modules (36, 52, 64), every pixel opaque. scale must be at least 1.
Result<std::vector<uint8_t>> PNG(std::string_view text, int scale);

// The pixel colours of PNG, as R, G, B, A.
inline constexpr uint8_t kLight[4] = {255, 255, 255, 255};
inline constexpr uint8_t kDark[4] = {36, 52, 64, 255};
inline constexpr int kQuietZone = 4;

// ---- Internals, exposed so that tests can check each step on its own. ----

struct qrVersion;

// The codewords of a text, before they are drawn.
struct Codewords {
  int version = 0;
  bool alphanumeric = false;
  std::vector<uint8_t> data;      // data codewords with terminator and pad codewords
  std::vector<uint8_t> sequence;  // final order: interleaved data, then interleaved EC
};

// Mode, ASCII check, version, bit stream, padding and error correction of Encode.
Result<Codewords> codewords(std::string_view text);

// Splits data into the version's blocks, adds each block's EC codewords and
// interleaves them; fails with "qr: codeword count mismatch" when the result is not
// v.total codewords long.
Result<std::vector<uint8_t>> errorCorrect(std::span<const uint8_t> data, const qrVersion& v);

// Multiplication in GF(256).
uint8_t gmul(uint8_t a, uint8_t b);

// The generator polynomial (x + 2^0)(x + 2^1)...(x + 2^(n-1)): n + 1 coefficients,
// highest degree first (the first is 1).
std::vector<uint8_t> rsGenerator(int n);

// The n Reed-Solomon EC codewords of one block: the remainder of data(x) * x^n
// divided by rsGenerator(n).
std::vector<uint8_t> rsEncode(std::span<const uint8_t> data, int n);

}  // namespace sv::qr
