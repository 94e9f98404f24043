/*
 * Text is turned into a QR grid here. codewords chooses alphanumeric or byte mode and picks the
 * smallest version whose data capacity holds the bits. It then packs mode, length, data,
 * terminator and pad codewords. errorCorrect splits the data into blocks, computes Reed-Solomon
 * codewords for each and interleaves both sequences. Encode places the result in a new matrix,
 * tries all eight masks and returns the grid with the lowest penalty. Size problems come back as
 * an Error; the field arithmetic rests on the gfLog and gfExp tables.
 */
#include "qr/qr.h"

#include <algorithm>
#include <utility>

#include "qr/matrix.h"
#include "qr/tables.h"

namespace sv::qr {

namespace {

constexpr uint32_t kModeAlphanumeric = 0b0010;
constexpr uint32_t kModeByte = 0b0100;
constexpr uint8_t kPadCodewords[2] = {0xEC, 0x11};

// Bits packed most significant first; the last byte is zero-filled.
class bitBuf {
 public:
  // Writes the `width` lowest bits of value, highest first.
  void push(uint32_t value, int width) {
    // A new zero byte is opened each time count_ reaches a byte boundary, so bytes_ always holds
    // count_ bits rounded up to whole bytes.
    for (int i = width - 1; i >= 0; --i) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_[count_ / 8] |= static_cast<uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  size_t bits() const { return count_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

bool isAlphanumeric(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return alnumValue(c) >= 0; });
}

size_t bitsNeeded(size_t n, bool alphanumeric) {
  // The alphanumeric header is 4 mode bits plus a 9-bit count (13 bits). Each character pair takes
  // 11 bits and a lone last character 6, so 5 characters need 13 + 22 + 6 = 41 bits. Byte mode
  // takes 4 + 8 header bits plus 8 per byte.
  if (alphanumeric) return 13 + 11 * (n / 2) + 6 * (n % 2);
  return 12 + 8 * n;
}

}  // namespace

uint8_t gmul(uint8_t a, uint8_t b) {
  // Zero has no logarithm, so it is handled before the tables. Otherwise a*b = exp(log a + log b),
  // with the exponent taken mod 255.
  if (a == 0 || b == 0) return 0;
  return gfExp[(gfLog[a] + gfLog[b]) % 255];
}

// The generator is the product of (x - alpha^i) for i = 0..n-1, multiplying in one factor per
// step, where subtraction is XOR. The n+1 coefficients are highest degree first, and g[0] stays 1.
std::vector<uint8_t> rsGenerator(int n) {
  std::vector<uint8_t> g{1};
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> next(g.size() + 1, 0);
    for (size_t k = 0; k < g.size(); ++k) {
      next[k] ^= g[k];
      next[k + 1] ^= gmul(g[k], gfExp[i]);
    }
    g = std::move(next);
  }
  return g;
}

// This divides data times x^n by the generator, shift-register style. Each byte's feedback f is
// scaled by g[1..n] and XORed into the shifted remainder. The final n-byte remainder is the EC
// block; with n = 0 it is empty.
std::vector<uint8_t> rsEncode(std::span<const uint8_t> data, int n) {
  const std::vector<uint8_t> g = rsGenerator(n);
  std::vector<uint8_t> rem(n, 0);
  for (uint8_t b : data) {
    if (n == 0) break;
    const uint8_t f = b ^ rem[0];
    std::move(rem.begin() + 1, rem.end(), rem.begin());
    rem.back() = 0;
    for (int k = 0; k < n; ++k) rem[k] ^= gmul(g[k + 1], f);
  }
  return rem;
}

Result<std::vector<uint8_t>> errorCorrect(std::span<const uint8_t> data, const qrVersion& v) {
  // Every block gets len bytes except the last, which takes the leftover: 10 bytes in 3 blocks
  // become 3, 3 and 4. The max guards against a table entry of 0 blocks.
  const size_t blocks = std::max(v.blocks, 1);
  const size_t len = data.size() / blocks;
  const int ecLen = v.ec / static_cast<int>(blocks);

  std::vector<std::span<const uint8_t>> dataBlocks;
  std::vector<std::vector<uint8_t>> ecBlocks;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t take = b + 1 == blocks ? data.size() - b * len : len;
    dataBlocks.push_back(data.subspan(b * len, take));
    ecBlocks.push_back(rsEncode(dataBlocks.back(), ecLen));
  }

  // Interleaving spreads a burst of damage over several blocks.
  std::vector<uint8_t> seq;
  seq.reserve(data.size() + v.ec);
  // The i-th byte of each part is taken in turn, and a part is skipped once it runs out, so a
  // longer last block adds its extra bytes at the end.
  auto interleave = [&seq](const auto& parts) {
    size_t longest = 0;
    for (const auto& p : parts) longest = std::max(longest, p.size());
    for (size_t i = 0; i < longest; ++i) {
      for (const auto& p : parts) {
        if (i < p.size()) seq.push_back(p[i]);
      }
    }
  };
  interleave(dataBlocks);
  interleave(ecBlocks);

  // The count is checked against the version's total, so a block layout that does not add up ends
  // in an error rather than a misplaced symbol.
  if (seq.size() != static_cast<size_t>(v.total)) return Error("qr: codeword count mismatch");
  return seq;
}

Result<Codewords> codewords(std::string_view text) {
  Codewords out;
  out.alphanumeric = isAlphanumeric(text);
  // Any byte of 128 or above is rejected in both modes.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return Error("qr: non-ascii not supported");
  }

  const size_t n = text.size();
  const size_t need = bitsNeeded(n, out.alphanumeric);
  // The first version whose data capacity holds the bits wins; version stays 0 when none does.
  for (int v = kMinVersion; v <= kMaxVersion; ++v) {
    if (static_cast<size_t>(qrVersions[v].data) * 8 >= need) {
      out.version = v;
      break;
    }
  }
  if (out.version == 0) return Error("qr: payload too long");
  const qrVersion& ver = qrVersions[out.version];
  const size_t capacity = static_cast<size_t>(ver.data) * 8;

  bitBuf buf;
  if (out.alphanumeric) {
    buf.push(kModeAlphanumeric, 4);
    buf.push(static_cast<uint32_t>(n), 9);
    for (size_t i = 0; i + 1 < n; i += 2) {
      buf.push(static_cast<uint32_t>(45 * alnumValue(text[i]) + alnumValue(text[i + 1])), 11);
    }
    if (n % 2 == 1) buf.push(static_cast<uint32_t>(alnumValue(text[n - 1])), 6);
  } else {
    buf.push(kModeByte, 4);
    buf.push(static_cast<uint32_t>(n), 8);
    for (char c : text) buf.push(static_cast<unsigned char>(c), 8);
  }

  // The terminator is up to four zero bits, fewer when the capacity is reached first.
  for (int i = 0; i < 4 && buf.bits() < capacity; ++i) buf.push(0, 1);
  while (buf.bits() % 8 != 0) buf.push(0, 1);
  out.data = std::move(buf.bytes());
  // Pad codewords alternate between the two kPadCodewords values until the version's data count is
  // reached.
  for (size_t i = 0; out.data.size() < static_cast<size_t>(ver.data); ++i) {
    out.data.push_back(kPadCodewords[i % 2]);
  }

  Result<std::vector<uint8_t>> seq = errorCorrect(out.data, ver);
  if (!seq.ok()) return seq.error();
  out.sequence = std::move(seq).value();
  return out;
}

Result<Grid> Encode(std::string_view text) {
  Result<Codewords> cw = codewords(text);
  if (!cw.ok()) return cw.error();

  matrix m = newMatrix(symbolSize(cw->version), cw->version);
  m.placeData(cw->sequence);

  // apply returns a fresh grid each time, so m stays unmasked for every later mask.
  Grid best = m.apply(0);
  int bestScore = penalty(best);
  for (int mask = 1; mask < 8; ++mask) {
    Grid g = m.apply(mask);
    const int score = penalty(g);
    if (score < bestScore) {  // strictly lower: the lower mask number wins a tie
      best = std::move(g);
      bestScore = score;
    }
  }
  return best;
}

}  // namespace sv::qr
