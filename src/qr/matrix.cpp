/*
 * One QR symbol is drawn step by step on a matrix. newMatrix lays down the finders, separators,
 * timing lines, alignment patterns, the reserved format strips and the dark module. Each goes
 * through set, which also marks the module fixed. placeData then fills only the unfixed modules.
 * apply makes one masked candidate per mask number, with the format word written in by
 * writeFormat, and penaltyParts scores a candidate so Encode can keep the lowest. The fixed grid
 * is what keeps data and masking off the function patterns, so every pattern must be drawn through
 * set before placeData runs.
 */
#include "qr/matrix.h"

#include <cstdlib>

#include "qr/tables.h"

namespace sv::qr {

namespace {

// Level M's error correction indicator is 00, so the five format data bits are the
// mask number itself.
constexpr int kFormatGenerator = 0x537;  // x^10 + x^8 + x^5 + x^4 + x^2 + x + 1
constexpr int kFormatMask = 0x5412;

// The two finder-like sequences of 11 modules, first module as the highest bit.
constexpr unsigned kFinderLikeA = 0b10111010000;
// B is A reversed: four light modules followed by the 1:1:3:1:1 finder-like run.
constexpr unsigned kFinderLikeB = 0b00001011101;
// This mask keeps the sliding window in penaltyParts to the last 11 modules.
constexpr unsigned kWindow11 = (1u << 11) - 1;

}  // namespace

void matrix::set(int x, int y, bool dark) {
  // Coordinates outside the grid are dropped silently rather than treated as an error.
  if (x < 0 || y < 0 || x >= size || y >= size) return;
  mod[y][x] = dark;
  fixed[y][x] = true;
}

void matrix::finder(int x0, int y0) {
  for (int dy = 0; dy <= 6; ++dy) {
    for (int dx = 0; dx <= 6; ++dx) {
      // The result is concentric: a dark outer ring, a light ring one module in, and a dark 3x3
      // core.
      const bool ring = dx == 0 || dx == 6 || dy == 0 || dy == 6;
      const bool core = dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4;
      set(x0 + dx, y0 + dy, ring || core);
    }
  }
}

// These are light strips one module wide along the inner edges of the three finders. i runs to 7
// so each strip reaches the corner module, which both strips draw.
void matrix::separators() {
  for (int i = 0; i <= 7; ++i) {
    set(7, i, false);
    set(i, 7, false);
    set(size - 8, i, false);
    set(size - 1 - i, 7, false);
    set(7, size - 1 - i, false);
    set(i, size - 8, false);
  }
}

void matrix::timing() {
  // The timing line runs between the separators on row and column 6. Even indexes are dark, and
  // since size is odd, both ends (8 and size-9) are dark.
  for (int i = 8; i <= size - 9; ++i) {
    const bool dark = i % 2 == 0;
    set(i, 6, dark);
    set(6, i, dark);
  }
}

void matrix::alignment() {
  const alignList& list = alignPositions[version];
  if (list.count == 0) return;
  // last is the largest centre. Paired with 6, it gives the finder corners: (last, 6) top-right
  // and (6, last) bottom-left. For a list {6, 18}, only (18, 18) is drawn.
  const int last = list.pos[list.count - 1];
  for (int i = 0; i < list.count; ++i) {
    for (int j = 0; j < list.count; ++j) {
      const int a = list.pos[i];
      const int b = list.pos[j];
      // These three would overlap the finder patterns.
      if ((a == 6 && b == 6) || (a == 6 && b == last) || (a == last && b == 6)) continue;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          // The 5x5 pattern has a dark border, a light ring and a dark centre.
          const bool dark = std::abs(dx) == 2 || std::abs(dy) == 2 || (dx == 0 && dy == 0);
          set(a + dx, b + dy, dark);
        }
      }
    }
  }
}

void matrix::reserveFormat() {
  for (int i = 0; i <= 8; ++i) {
    if (i == 6) continue;  // the timing modules (6, 8) and (8, 6) keep their colour
    set(i, 8, false);
    set(8, i, false);
  }
  // This reserves the second copy's strips: row 8 left of the right edge and column 8 up from the
  // bottom, eight modules each. The last one, (8, size-8), is the dark module that newMatrix sets
  // afterwards.
  for (int i = 0; i <= 7; ++i) {
    set(size - 1 - i, 8, false);
    set(8, size - 1 - i, false);
  }
}

matrix newMatrix(int size, int version) {
  matrix m;
  m.size = size;
  m.version = version;
  m.mod.assign(size, std::vector<bool>(size, false));
  m.fixed.assign(size, std::vector<bool>(size, false));
  m.finder(0, 0);
  m.finder(size - 7, 0);
  m.finder(0, size - 7);
  m.separators();
  m.timing();
  m.alignment();
  m.reserveFormat();
  // It is set after reserveFormat, which had reserved this same module as light.
  m.set(8, size - 8, true);  // the dark module
  return m;
}

void matrix::placeData(std::span<const uint8_t> codewords) {
  const size_t bits = codewords.size() * 8;
  size_t bit = 0;
  bool upward = true;
  // Columns are taken in pairs from the right, right column first within each row, and the
  // direction flips after each pair. For size 21 the right columns are 20, 18, ..., 8, then 5, 3,
  // 1.
  for (int x = size - 1; x >= 1; x -= 2) {
    if (x == 6) x = 5;  // the vertical timing column is not part of any pair
    for (int i = 0; i < size; ++i) {
      const int y = upward ? size - 1 - i : i;
      for (int col = x; col >= x - 1; --col) {
        if (fixed[y][col]) continue;
        bool dark = false;
        // Once the bits run out, the remaining free modules are set light; these are the remainder
        // modules.
        if (bit < bits) {
          dark = (codewords[bit / 8] >> (7 - bit % 8)) & 1;
          ++bit;
        }
        mod[y][col] = dark;
      }
    }
    upward = !upward;
  }
}

// These are the eight standard mask conditions with x as the column and y as the row. A mask
// number outside 0..7 inverts nothing.
bool maskFn(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (y / 2 + x / 3) % 2 == 0;
    case 5: return (x * y) % 2 + (x * y) % 3 == 0;
    case 6: return ((x * y) % 2 + (x * y) % 3) % 2 == 0;
    case 7: return ((x + y) % 2 + (x * y) % 3) % 2 == 0;
    default: return false;
  }
}

Grid matrix::apply(int mask) const {
  // Each mask starts from its own copy of the unmasked data, so candidates do not affect each
  // other.
  Grid out = mod;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      if (!fixed[y][x] && maskFn(mask, x, y)) out[y][x] = !out[y][x];
    }
  }
  // The format bits land on fixed modules, which the masking loop skipped.
  writeFormat(out, size, mask);
  return out;
}

uint16_t formatWord(int mask) {
  const int data = mask & 7;
  // This is the BCH remainder. The five data bits are shifted up 10 places and reduced by the
  // degree-10 generator, from bit 14 down to bit 10, leaving 10 bits. For mask 0 the data and
  // remainder are both 0, so the word is kFormatMask itself.
  int r = data << 10;
  for (int n = 4; n >= 0; --n) {
    if (r & (1 << (n + 10))) r ^= kFormatGenerator << n;
  }
  return static_cast<uint16_t>(((data << 10) | r) ^ kFormatMask);
}

void writeFormat(Grid& grid, int size, int mask) {
  const uint16_t word = formatWord(mask);
  auto bit = [word](int i) { return ((word >> i) & 1) != 0; };
  // First copy, around the top-left finder; (6, 8) and (8, 6) are timing modules.
  for (int k = 0; k <= 5; ++k) grid[8][k] = bit(14 - k);
  // These modules sit just inside the separators: bit 8 at (7, 8), bit 7 at the corner (8, 8) and
  // bit 6 at (8, 7).
  grid[8][7] = bit(8);
  grid[8][8] = bit(7);
  grid[7][8] = bit(6);
  for (int k = 0; k <= 5; ++k) grid[k][8] = bit(k);
  // Second copy, split between the bottom-left and the top-right finders.
  for (int k = 0; k <= 6; ++k) grid[size - 1 - k][8] = bit(14 - k);
  grid[8][size - 8] = bit(7);
  for (int k = 0; k <= 6; ++k) grid[8][size - 7 + k] = bit(6 - k);
  grid[size - 8][8] = true;  // the dark module
}

penaltyScores penaltyParts(const Grid& grid) {
  penaltyScores s;
  const int n = static_cast<int>(grid.size());
  if (n == 0) return s;
  // A flat copy: the column walks below would be slow on rows of vector<bool>.
  std::vector<uint8_t> m(static_cast<size_t>(n) * n);
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      m[y * n + x] = grid[y][x] ? 1 : 0;
      dark += m[y * n + x];
    }
  }

  // Each row and each column is scanned once; at maps a position along the line to the flat copy.
  for (int line = 0; line < n; ++line) {
    for (int vertical = 0; vertical <= 1; ++vertical) {
      auto at = [&](int i) { return vertical ? m[i * n + line] : m[line * n + i]; };
      int run = 0;
      unsigned window = 0;
      for (int i = 0; i < n; ++i) {
        // run counts the current stretch of one colour. It is scored when the next module differs
        // or the line ends, so a run of 7 adds 5.
        run = (i > 0 && at(i) == at(i - 1)) ? run + 1 : 1;
        if (i + 1 == n || at(i + 1) != at(i)) {
          if (run >= 5) s.runs += run - 2;
        }
        // window holds the last 11 modules with the newest in the lowest bit, so a match means the
        // pattern ends at i. Requiring i >= 10 ensures the window is full.
        window = ((window << 1) | at(i)) & kWindow11;
        if (i >= 10 && (window == kFinderLikeA || window == kFinderLikeB)) s.finders += 40;
      }
    }
  }

  for (int y = 0; y + 1 < n; ++y) {
    for (int x = 0; x + 1 < n; ++x) {
      const uint8_t c = m[y * n + x];
      // Each 2x2 square is tested at its top-left corner, so overlapping squares each score: a
      // one-colour 3x3 block adds 12.
      if (m[y * n + x + 1] == c && m[(y + 1) * n + x] == c && m[(y + 1) * n + x + 1] == c) {
        s.blocks += 3;
      }
    }
  }

  // Both divisions round down. For example, 250 dark modules out of 441 gives 56%, and |56 - 50| /
  // 5 = 1, so 10 points.
  const int percent = dark * 100 / (n * n);
  s.balance = 10 * (std::abs(percent - 50) / 5);
  return s;
}

int penalty(const Grid& grid) { return penaltyParts(grid).total(); }

}  // namespace sv::qr
