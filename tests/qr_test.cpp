// The QR encoder against hand-checked codewords and penalty scores, a real decoder
// (zbarimg) and libpng reading the pictures back.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qr/matrix.h"
#include "qr/qr.h"
#include "qr/tables.h"

// Declared here because posix_spawnp in zbarDecode hands the child this process's environment.
extern char** environ;

namespace sv::qr {
namespace {

// Spaces are dropped first, then each pair of digits becomes one byte, so "20 5B" gives {0x20,
// 0x5B}. A lone trailing digit is ignored because the loop needs both digits of a pair. Anything
// that is not hex makes std::stoi throw.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Appends 0xEC, 0x11, 0xEC and so on until the vector holds `to` bytes. A vector already at or
// past `to` comes back unchanged. For example, three bytes padded to 16 gain thirteen pads, and
// the last of them is 0xEC.
std::vector<uint8_t> padded(std::vector<uint8_t> data, size_t to) {
  for (size_t i = 0; data.size() < to; ++i) data.push_back(i % 2 == 0 ? 0xEC : 0x11);
  return data;
}

// The two copies of the format word as a reader finds them.
std::array<uint16_t, 2> readFormat(const Grid& g) {
  // Bits are read most significant first. The first copy runs along row 8 to the right of the
  // finder and then up column 8. Column 6 and row 6 are skipped because they belong to the timing
  // lines. The second copy is split between column 8 at the bottom and row 8 at the right.
  const int size = static_cast<int>(g.size());
  uint16_t a = 0;
  uint16_t b = 0;
  // Only dark modules set a bit, so a word starts at zero and light modules leave their bits
  // clear.
  auto put = [](uint16_t& w, int bit, bool dark) {
    if (dark) w |= static_cast<uint16_t>(1u << bit);
  };
  for (int k = 0; k <= 5; ++k) put(a, 14 - k, g[8][k]);
  put(a, 8, g[8][7]);
  put(a, 7, g[8][8]);
  put(a, 6, g[7][8]);
  for (int k = 0; k <= 5; ++k) put(a, k, g[k][8]);
  // The bottom of column 8 gives bits 14 to 8, read upward from the last row. Row 8 at column size
  // - 8 gives bit 7, and the last seven columns of row 8 give bits 6 to 0.
  for (int k = 0; k <= 6; ++k) put(b, 14 - k, g[size - 1 - k][8]);
  put(b, 7, g[8][size - 8]);
  for (int k = 0; k <= 6; ++k) put(b, 6 - k, g[8][size - 7 + k]);
  return {a, b};
}

// The mask a reader would use for g, or -1.
int maskOf(const Grid& g) {
  const auto words = readFormat(g);
  // A mask counts only when both copies equal its format word. A grid whose two copies disagree,
  // or match no mask, gives -1.
  for (int mask = 0; mask < 8; ++mask) {
    if (words[0] == formatWord(mask) && words[1] == formatWord(mask)) return mask;
  }
  return -1;
}

// Gives the unmasked symbol, so a test can apply any mask and compare the result with what Encode
// chose. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions returning void.
matrix placed(std::string_view text) {
  Result<Codewords> cw = codewords(text);
  EXPECT_TRUE(cw.ok()) << cw.error().message();
  matrix m = newMatrix(symbolSize(cw->version), cw->version);
  m.placeData(cw->sequence);
  return m;
}

// ---- Codewords ----

struct codewordCase {
  // Each case checks version, mode and the full data codewords, but only a prefix of the
  // interleaved sequence. An empty prefix leaves just the sequence length checked.
  std::string name;
  std::string text;
  int version;
  bool alphanumeric;
  std::vector<uint8_t> data;      // expected data codewords
  std::vector<uint8_t> sequence;  // expected start of the final sequence (all of it if full)
};

TEST(QrCodewords, WorkedExamples) {
  // Byte-mode data for 43 letters at version 4 is two leading codewords, then 42 copies of one
  // codeword, then a closing codeword. Padding fills the rest up to 64 data codewords.
  std::vector<uint8_t> aData = {0x42, 0xB6};
  aData.insert(aData.end(), 42, 0x16);
  aData.push_back(0x10);
  aData = padded(aData, 64);
  const codewordCase cases[] = {
      {"empty", "", 1, true, padded(hex("20 00 00"), 16), {}},
      {"hello world", "HELLO WORLD", 1, true,
       hex("20 5B 0B 78 D1 72 DC 4D 43 40 EC 11 EC 11 EC 11"),
       hex("20 5B 0B 78 D1 72 DC 4D 43 40 EC 11 EC 11 EC 11 C4 23 27 77 EB D7 E7 E2 5D 17")},
      {"hello", "hello", 1, false, padded(hex("40 56 86 56 C6 C6 F0"), 16),
       hex("40 56 86 56 C6 C6 F0 EC 11 EC 11 EC 11 EC 11 EC 16 4F DF D4 8C 11 D1 5C 2F B7")},
      {"43 a", std::string(43, 'a'), 4, false, aData, hex("42 16 B6 16")},
      // 124 bits of data: the terminator fills the last byte and no pad codeword follows.
      {"14 bytes", "abcdefghijklmn", 1, false,
       hex("40 E6 16 26 36 46 56 66 76 86 96 A6 B6 C6 D6 E0"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Codewords> cw = codewords(c.text);
    ASSERT_TRUE(cw.ok()) << cw.error().message();
    EXPECT_EQ(cw->version, c.version);
    EXPECT_EQ(cw->alphanumeric, c.alphanumeric);
    EXPECT_EQ(cw->data, c.data);
    // This is asserted first so that slicing c.sequence.size() bytes off the front never runs past
    // the end.
    ASSERT_GE(cw->sequence.size(), c.sequence.size());
    EXPECT_EQ(std::vector<uint8_t>(cw->sequence.begin(), cw->sequence.begin() + c.sequence.size()),
              c.sequence);
    // The full sequence is data plus error correction. For version 1 that is 16 + 10 = 26, which
    // is the length of the "hello world" prefix.
    EXPECT_EQ(cw->sequence.size(), static_cast<size_t>(qrVersions[c.version].total));
  }
}

TEST(QrCodewords, VersionFourInterleavesTwoBlocks) {
  Result<Codewords> cw = codewords(std::string(43, 'a'));
  ASSERT_TRUE(cw.ok());
  // Block 2 is data codewords 32 to 63: twelve times 16, then 10, then the pad codewords.
  std::vector<uint8_t> block2(12, 0x16);
  block2.push_back(0x10);
  block2 = padded(block2, 32);
  EXPECT_EQ(std::vector<uint8_t>(cw->data.begin() + 32, cw->data.end()), block2);

  // The 64 data codewords split into two blocks of 32, and each block gets 18 EC codewords of its
  // own. The sequence then alternates the blocks: data from index 0 to 63, EC from index 64
  // onward, for 64 + 36 = 100 in all.
  const std::span<const uint8_t> b1(cw->data.data(), 32);
  const std::span<const uint8_t> b2(cw->data.data() + 32, 32);
  const std::vector<uint8_t> ec1 = rsEncode(b1, 18);
  const std::vector<uint8_t> ec2 = rsEncode(b2, 18);
  for (size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(cw->sequence[2 * i], b1[i]) << i;
    EXPECT_EQ(cw->sequence[2 * i + 1], b2[i]) << i;
  }
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(cw->sequence[64 + 2 * i], ec1[i]) << i;
    EXPECT_EQ(cw->sequence[64 + 2 * i + 1], ec2[i]) << i;
  }
}

TEST(QrCodewords, FullCapacityShortensTerminator) {
  // 61 alphanumeric characters take 349 of version 3's 352 bits: 3 terminator bits,
  // no pad. The last byte holds the low 5 bits of Z (35 = 100011) and three zeros.
  Result<Codewords> cw = codewords(std::string(60, 'A') + "Z");
  ASSERT_TRUE(cw.ok());
  EXPECT_EQ(cw->version, 3);
  // Version 3 holds 352 data bits, which makes 44 codewords.
  ASSERT_EQ(cw->data.size(), 44u);
  EXPECT_EQ(cw->data.back(), 0x18);
  EXPECT_EQ(cw->data[cw->data.size() - 2], 0x99);  // AA (460) ends 1001100, Z begins with 1
}

TEST(QrCodewords, ModeAndVersion) {
  struct row {
    std::string text;
    int version;
    bool alphanumeric;
  };
  // The boundaries step through each version's limit for each mode. Byte mode fits 14, 26, 42 and
  // 62 characters in versions 1 to 4; alphanumeric mode fits 20, 38, 61 and 90. One character more
  // moves the text up a version.
  const row rows[] = {
      {"", 1, true},
      {"ABC-123:45", 1, true},
      {"ABC-123:45 $%*+./", 1, true},
      {"ABC-123:45x", 1, false},  // one lower-case letter makes the whole text bytes
      {"a\tb\nc", 1, false},      // control characters are ASCII, so byte mode
      {std::string(14, 'a'), 1, false},
      {std::string(15, 'a'), 2, false},
      {std::string(26, 'a'), 2, false},
      {std::string(27, 'a'), 3, false},
      {std::string(42, 'a'), 3, false},
      {std::string(43, 'a'), 4, false},
      {std::string(62, 'a'), 4, false},
      {std::string(20, 'A'), 1, true},
      {std::string(21, 'A'), 2, true},
      {std::string(38, 'A'), 2, true},
      {std::string(39, 'A'), 3, true},
      {std::string(61, 'A'), 3, true},
      {std::string(62, 'A'), 4, true},
      {std::string(90, 'A'), 4, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Result<Codewords> cw = codewords(r.text);
    ASSERT_TRUE(cw.ok()) << cw.error().message();
    EXPECT_EQ(cw->version, r.version);
    EXPECT_EQ(cw->alphanumeric, r.alphanumeric);
    Result<Grid> g = Encode(r.text);
    ASSERT_TRUE(g.ok());
    // Side length is 4v + 17, so version 1 is 21 and version 4 is 33. The loop below also checks
    // that each row is square with the grid.
    ASSERT_EQ(g->size(), static_cast<size_t>(4 * r.version + 17));
    for (const auto& line : *g) EXPECT_EQ(line.size(), g->size());
  }
}

TEST(QrCodewords, RefusedTexts) {
  struct row {
    std::string name;
    std::string text;
    std::string error;
  };
  // These 200 bytes are too long for any version and also not ASCII. The expected message shows
  // that the character check is reported ahead of the length.
  std::string longAccented;
  for (int i = 0; i < 100; ++i) longAccented += "\xC3\xA9";  // é
  const row rows[] = {
      {"accent", "caf\xC3\xA9", "qr: non-ascii not supported"},
      {"long non-ascii reports non-ascii", longAccented, "qr: non-ascii not supported"},
      {"lone high byte", "abc\x80", "qr: non-ascii not supported"},
      {"63 bytes", std::string(63, 'a'), "qr: payload too long"},
      {"91 alphanumeric", std::string(91, 'A'), "qr: payload too long"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Result<Grid> g = Encode(r.text);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().message(), r.error);
    // PNG must refuse the same texts with the same message as Encode.
    Result<std::vector<uint8_t>> png = PNG(r.text, 6);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message(), r.error);
  }
}

TEST(QrCodewords, CountGuardCatchesInconsistentVersion) {
  const std::vector<uint8_t> data = padded(hex("20 00 00"), 16);
  Result<std::vector<uint8_t>> good = errorCorrect(data, qrVersions[1]);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->size(), 26u);
  // The data is the same, but the version record's counts disagree with each other. errorCorrect
  // must refuse rather than return a sequence of the wrong length.
  const qrVersion broken{27, 16, 10, 1};
  Result<std::vector<uint8_t>> bad = errorCorrect(data, broken);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "qr: codeword count mismatch");
}

// ---- Reed-Solomon ----

TEST(QrReedSolomon, FieldAndGenerator) {
  EXPECT_EQ(gmul(0, 0x53), 0);
  EXPECT_EQ(gmul(0x53, 1), 0x53);
  EXPECT_EQ(gmul(0x80, 2), 0x1D);  // x^8 reduced by 0x11D
  for (int a = 1; a < 256; ++a) {
    // In GF(256), a^255 = 1, so the inverse is 2 raised to 255 - log(a). The modulo handles a = 1:
    // its log is 0, the index 255 wraps to 0, and gfExp[0] is 1.
    const auto inverse = gfExp[(255 - gfLog[a]) % 255];
    ASSERT_EQ(gmul(static_cast<uint8_t>(a), inverse), 1) << a;
  }
  // The standard's generator of degree 10, as exponents of 2.
  const int exponents[] = {0, 251, 67, 46, 61, 118, 70, 64, 94, 32, 45};
  const std::vector<uint8_t> g = rsGenerator(10);
  ASSERT_EQ(g.size(), 11u);
  // Coefficients are compared in log form, as powers of 2, highest degree first.
  for (size_t i = 0; i < g.size(); ++i) EXPECT_EQ(gfLog[g[i]], exponents[i]) << i;
}

TEST(QrReedSolomon, CodewordsAreMultiplesOfGenerator) {
  // Data followed by its EC codewords leaves no remainder, for every block size in use.
  for (int n : {10, 16, 18, 26}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> block;
    // The cast wraps each value into a byte. For n = 10 and i = 7, 269 becomes 13.
    for (int i = 0; i < 32; ++i) block.push_back(static_cast<uint8_t>(i * 37 + n));
    const std::vector<uint8_t> ec = rsEncode(block, n);
    ASSERT_EQ(ec.size(), static_cast<size_t>(n));
    block.insert(block.end(), ec.begin(), ec.end());
    // Encoding a whole codeword again must give all-zero EC, because it is already a multiple of
    // the generator.
    EXPECT_EQ(rsEncode(block, n), std::vector<uint8_t>(n, 0));
  }
}

// ---- Matrix ----

TEST(QrMatrix, PenaltiesAndMaskChoice) {
  struct row {
    std::string text;
    std::optional<std::array<int, 8>> penalties;
    int mask;
  };
  const row rows[] = {
      {"HELLO WORLD", std::array{311, 406, 442, 463, 367, 528, 395, 445}, 0},
      {"hello", std::array{288, 390, 290, 440, 540, 370, 397, 359}, 0},
      {std::string(43, 'a'), std::array{895, 698, 697, 707, 849, 843, 673, 770}, 6},
      {"", std::nullopt, 4},
      // Masks 2 and 4 tie for the lowest penalty: the lower number wins.
      {"T114", std::array{324, 542, 309, 393, 309, 443, 372, 442}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const matrix m = placed(r.text);
    // The empty text has no penalty row, so only its mask choice is checked.
    if (r.penalties) {
      for (int mask = 0; mask < 8; ++mask) {
        EXPECT_EQ(penalty(m.apply(mask)), (*r.penalties)[mask]) << "mask " << mask;
      }
    }
    Result<Grid> g = Encode(r.text);
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(maskOf(*g), r.mask);
    // Encode's grid must be exactly the placed symbol with the chosen mask applied, format bits
    // included.
    EXPECT_EQ(*g, m.apply(r.mask));
  }
}

TEST(QrMatrix, PenaltyParts) {
  // The four parts sum to 172 + 99 + 40 + 0 = 311, which matches mask 0's total for the same text
  // in the test above.
  const penaltyScores s = penaltyParts(placed("HELLO WORLD").apply(0));
  EXPECT_EQ(s.runs, 172);
  EXPECT_EQ(s.blocks, 99);
  EXPECT_EQ(s.finders, 40);
  EXPECT_EQ(s.balance, 0);
}

TEST(QrMatrix, PenaltyRulesOnSmallGrids) {
  // All light, 12 x 12: every row and column is one run of 12 (10 each), 121
  // squares, no finder-like pattern, 0% dark (50 away from half).
  const Grid light(12, std::vector<bool>(12, false));
  const penaltyScores a = penaltyParts(light);
  EXPECT_EQ(a.runs, 24 * 10);
  EXPECT_EQ(a.blocks, 121 * 3);
  EXPECT_EQ(a.finders, 0);
  // 0% dark is 50 points from half, which is ten steps of 5 at 10 points each.
  EXPECT_EQ(a.balance, 100);

  // One row holding 1011101 0000, then its mirror 0000 1011101: 40 each. Shifted by
  // one, 0 1011101 000 is neither: nothing beyond the edge counts as light.
  Grid g(11, std::vector<bool>(11, false));
  const int pattern[] = {1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
  for (int x = 0; x < 11; ++x) g[5][x] = pattern[x] == 1;
  EXPECT_EQ(penaltyParts(g).finders, 40);
  Grid edge(11, std::vector<bool>(11, false));
  // The pattern sits in columns 4 to 10. Four light modules come before it and the grid edge
  // after, so the light side lies inside the grid.
  for (int x = 0; x < 7; ++x) edge[5][4 + x] = pattern[x] == 1;
  EXPECT_EQ(penaltyParts(edge).finders, 40);
  Grid cut(11, std::vector<bool>(11, false));
  for (int x = 0; x < 7; ++x) cut[5][x + 1] = pattern[x] == 1;
  EXPECT_EQ(penaltyParts(cut).finders, 0);
}

TEST(QrMatrix, FormatWords) {
  const char* words[8] = {"101010000010010", "101000100100101", "101111001111100",
                          "101101101001011", "100010111111001", "100000011001110",
                          "100111110010111", "100101010100000"};
  const matrix small = placed("HELLO WORLD");
  const matrix large = placed(std::string(43, 'a'));
  for (int mask = 0; mask < 8; ++mask) {
    SCOPED_TRACE(mask);
    // Each expected word is written as binary text and parsed with base 2.
    EXPECT_EQ(formatWord(mask), std::stoi(words[mask], nullptr, 2));
    // Format bits are checked in both a version 1 and a version 4 symbol. The module positions
    // depend on the size, so this covers two layouts.
    for (const matrix* m : {&small, &large}) {
      const Grid g = m->apply(mask);
      const auto copies = readFormat(g);
      EXPECT_EQ(copies[0], formatWord(mask));
      EXPECT_EQ(copies[1], formatWord(mask));
      const int size = m->size;
      EXPECT_TRUE(g[size - 8][8]) << "dark module";
      // Both of these modules sit at index 8 on a timing line, which is even and therefore dark.
      // Format writing must not overwrite them.
      EXPECT_TRUE(g[8][6]) << "timing (6, 8)";
      EXPECT_TRUE(g[6][8]) << "timing (8, 6)";
    }
  }
}

TEST(QrMatrix, FunctionPatternsPerVersion) {
  // These counts are the modules left for data in versions 1 to 4. Dividing by 8 gives the
  // codeword count, and the rest is unused. For example, 359 = 44 × 8 + 7.
  const int freeModules[] = {0, 208, 359, 567, 807};
  for (int v = 1; v <= 4; ++v) {
    SCOPED_TRACE(v);
    const int size = symbolSize(v);
    const matrix m = newMatrix(size, v);
    int free = 0;
    for (const auto& line : m.fixed) {
      for (bool f : line) free += f ? 0 : 1;
    }
    EXPECT_EQ(free, freeModules[v]);
    EXPECT_EQ(free / 8, qrVersions[v].total);

    // The timing lines run between the finders on row 6 and column 6, dark at even indices.
    for (int i = 8; i <= size - 9; ++i) {
      EXPECT_EQ(m.mod[6][i], i % 2 == 0) << "row 6, x " << i;
      EXPECT_EQ(m.mod[i][6], i % 2 == 0) << "column 6, y " << i;
    }
    for (auto [x0, y0] : {std::pair{0, 0}, {size - 7, 0}, {0, size - 7}}) {
      // Each finder is checked at three points: its corner is dark, its centre at (3, 3) is dark,
      // and (1, 1) on the light ring is light.
      EXPECT_TRUE(m.mod[y0][x0] && m.mod[y0 + 3][x0 + 3]) << "finder core";
      EXPECT_FALSE(m.mod[y0 + 1][x0 + 1]) << "finder inner ring";
    }
    EXPECT_TRUE(m.mod[size - 8][8]);

    // The one alignment pattern (none in version 1) is centred at (size - 7, size - 7).
    const int c = size - 7;
    const bool expectAlignment = v > 1;
    bool looksLikeAlignment = true;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        const bool dark = std::abs(dx) == 2 || std::abs(dy) == 2 || (dx == 0 && dy == 0);
        // The centre must be fixed as well as coloured right. In version 1 the point (14, 14)
        // holds data, so the check comes out false.
        looksLikeAlignment &= m.fixed[c + dy][c + dx] && m.mod[c + dy][c + dx] == dark;
      }
    }
    EXPECT_EQ(looksLikeAlignment, expectAlignment);
  }
}

// ---- PNG ----

// The same picture decoded by libpng: width, height and RGBA bytes.
struct decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// libpng's simplified API needs the version set before reading begins. Choosing PNG_FORMAT_RGBA
// after the header is read makes every pixel four bytes. A row stride of 0 asks for packed rows of
// width × 4 bytes.
std::optional<decoded> decodePng(const std::vector<uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  decoded d;
  d.width = image.width;
  d.height = image.height;
  d.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return d;
}

TEST(QrPng, PixelsMatchGrid) {
  struct row {
    std::string text;
    int scale;
    uint32_t side;
  };
  const row rows[] = {
      {"HELLO WORLD", 6, 174},
      {std::string(20, 'a'), 6, 198},
      {std::string(30, 'a'), 6, 222},
      {std::string(50, 'a'), 6, 246},
      {"hello", 1, 29},
      {std::string(20, 'a'), 1, 33},
      {std::string(30, 'a'), 1, 37},
      {std::string(50, 'a'), 1, 41},
      {"HELLO WORLD", 3, 87},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text + " at " + std::to_string(r.scale));
    Result<std::vector<uint8_t>> png = PNG(r.text, r.scale);
    ASSERT_TRUE(png.ok()) << png.error().message();
    const std::optional<decoded> d = decodePng(*png);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->width, r.side);
    ASSERT_EQ(d->height, r.side);
    const Grid grid = Encode(r.text).value();
    const int m = static_cast<int>(grid.size());

    int mismatches = 0;
    for (uint32_t y = 0; y < r.side; ++y) {
      for (uint32_t x = 0; x < r.side; ++x) {
        // Pixel to module: divide by the scale, then subtract the 4-module border. At scale 6, x =
        // 23 gives 3 - 4 = -1, which is outside the symbol and light; x = 24 gives module 0.
        const int col = static_cast<int>(x) / r.scale - 4;
        const int rowIndex = static_cast<int>(y) / r.scale - 4;
        const bool inSymbol = col >= 0 && col < m && rowIndex >= 0 && rowIndex < m;
        const bool dark = inSymbol && grid[rowIndex][col];
        const uint8_t* px = &d->rgba[(size_t{y} * r.side + x) * 4];
        const uint8_t* want = dark ? kDark : kLight;
        if (!std::equal(px, px + 4, want)) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  // The top-left finder's corner module at scale 6: pixels 24 to 29, after 24 white.
  const decoded d = *decodePng(PNG("HELLO WORLD", 6).value());
  auto pixel = [&](int x, int y) {
    // 174 is the side length of this picture: version 1 at scale 6.
    const uint8_t* p = &d.rgba[(y * 174 + x) * 4];
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(23, 24), std::vector<uint8_t>(kLight, kLight + 4));
  EXPECT_EQ(pixel(24, 24), std::vector<uint8_t>(kDark, kDark + 4));
  EXPECT_EQ(pixel(29, 29), std::vector<uint8_t>(kDark, kDark + 4));
}

TEST(QrPng, BadScales) {
  Result<std::vector<uint8_t>> zero = PNG("HELLO WORLD", 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "qr: bad scale 0");
  // Wider than libpng allows (a million pixels): its own message comes back as an error.
  Result<std::vector<uint8_t>> wide = PNG("HELLO WORLD", 40000);
  ASSERT_FALSE(wide.ok());
  // An rfind starting at 0 that returns 0 means the message begins with the prefix; libpng's own
  // wording follows it.
  EXPECT_EQ(wide.error().message().rfind("qr: png: ", 0), 0u) << wide.error().message();
}

// A private temporary folder, removed with everything in it.
class tempDir {
 public:
  tempDir() {
    // mkdtemp replaces the X's in place, so it needs a mutable buffer. If it fails, path_ stays
    // empty, and the test checks for that before use.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qr-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~tempDir() {
    std::error_code ec;
    // Removal errors go into ec and are dropped, so the destructor never throws.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs zbarimg on a PNG file and returns what it printed, without the line feed
// it ends with; nullopt if it found no code.
std::optional<std::string> zbarDecode(const std::filesystem::path& file) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end. Both original descriptors are closed there
  // so that only stdout holds the pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string path = file.string();
  // --raw prints only the decoded text, and -q drops the summary. -Sdisable followed by
  // -Sqrcode.enable turns off every symbology except QR codes.
  std::vector<std::string> args = {"zbarimg",  "--raw",          "-q", "--nodbus",
                                   "-Sdisable", "-Sqrcode.enable", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end before reading. Otherwise read would never see end of file
  // after zbarimg exits.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  // A crash or any nonzero exit is treated as no decoded text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QrPng, RealDecoderReadsEveryVersionAndMode) {
  // The longest join address that version 4 holds in byte mode.
  const std::string join = "https://relay.sarvonel.com/K7M2-QX9P-4HTR-8WZD-N3C6-YB5F-J2AX7";
  // 62 characters is the byte-mode limit of version 4 from the mode table above, so this row fills
  // the largest symbol.
  ASSERT_EQ(join.size(), 62u);
  struct row {
    std::string text;
    int version;
  };
  const row rows[] = {
      {"HELLO WORLD", 1},
      {"hello", 1},
      {"HTTPS://RELAY.SARVONEL.COM/K7M2", 2},
      {"https://relay.sarvonel.com/K7", 3},
      {"ABC-123:45 $%*+./ ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789", 3},
      {"https://relay.sarvonel.com/K7M2-QX9P", 3},
      {std::string(90, 'Z'), 4},
      {"hello world, this is v2!", 2},
      {"HTTPS://RELAY.SARVONEL.COM/K7M2-QX9P-4HTR-8WZD-N3C6-YB5F-J2AX-7PLM", 4},
      {join, 4},
      {"tab\there", 1},
  };
  const tempDir dir;
  ASSERT_FALSE(dir.path().empty());
  int index = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Each row must really reach the version it names. Otherwise the list would stop covering
    // every version and mode.
    ASSERT_EQ(codewords(r.text)->version, r.version);
    Result<std::vector<uint8_t>> png = PNG(r.text, 6);
    ASSERT_TRUE(png.ok()) << png.error().message();
    const std::filesystem::path file = dir.path() / ("code" + std::to_string(index++) + ".png");
    {
      // O_EXCL with a fresh name per row means no earlier picture is ever reused or overwritten.
      const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      const ssize_t written = write(fd, png->data(), png->size());
      close(fd);
      ASSERT_EQ(written, static_cast<ssize_t>(png->size()));
    }
    EXPECT_EQ(zbarDecode(file), r.text);
  }
}

// ---- Threads ----

TEST(QrConcurrency, ParallelCallsAgreeWithSerialOnes) {
  const std::vector<std::string> texts = {"HELLO WORLD", "hello", std::string(43, 'a'),
                                          "https://relay.sarvonel.com/K7M2-QX9P"};
  std::vector<Grid> grids;
  std::vector<std::vector<uint8_t>> pngs;
  for (const auto& t : texts) {
    // The serial results are computed first and serve as the reference that every thread must
    // reproduce.
    grids.push_back(Encode(t).value());
    pngs.push_back(PNG(t, 6).value());
  }
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Adding t staggers the threads, so at any round the four threads work on four different
        // texts.
        const size_t i = static_cast<size_t>(round + t) % texts.size();
        Result<Grid> g = Encode(texts[i]);
        Result<std::vector<uint8_t>> p = PNG(texts[i], 6);
        // Each thread counts only into its own slot. The counts are read after every join, so no
        // lock is needed.
        if (!g.ok() || *g != grids[i] || !p.ok() || *p != pngs[i]) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace sv::qr
