// Construction of one QR symbol (level M, versions 1 to 4) from its codewords:
// function patterns, data placement, the eight masks, format information and the
// penalty score by which Encode picks a mask.
//
// Coordinates: x is the column (0 at the left), y the row (0 at the top); the
// module at (x, y) is mod[y][x]. Versions 1 to 4 carry no version information.
//
// Invariants of a matrix made by newMatrix:
//  - fixed[y][x] is true exactly on the function patterns (finders, separators,
//    timing, alignment), the reserved format areas and the dark module; those
//    modules are never masked and never carry data.
//  - The free modules number 208, 359, 567 and 807 for versions 1 to 4: the
//    version's codewords times 8, plus 0 or 7 remainder modules.
// A matrix is owned by one Encode call and only read once placeData has run.
#pragma once

#include <cstdint>
#include <span>

#include "qr/qr.h"

namespace sv::qr {

struct matrix {
  int size = 0;     // 4 * version + 17
  int version = 0;  // 1 to 4
  Grid mod;         // module colours, true = dark
  Grid fixed;       // true where a function pattern or a reserved area lies

  // Stores the colour at (x, y) and marks the module fixed; outside the grid: ignored.
  void set(int x, int y, bool dark);

  // The drawing steps of newMatrix, in the order it runs them.
  void finder(int x0, int y0);
  void separators();
  void timing();
  void alignment();
  void reserveFormat();

  // Writes the codeword bits, most significant first, into the free modules in the
  // standard's two-column zigzag from the bottom-right corner. Free modules left over
  // after the last bit (the remainder) stay light.
  void placeData(std::span<const uint8_t> codewords);

  // A copy of mod with mask applied to the free modules and the format information
  // for mask written in. The matrix is not changed.
  Grid apply(int mask) const;
};

// A matrix with every function pattern drawn and the format areas reserved.
matrix newMatrix(int size, int version);

// Whether mask number `mask` (0 to 7) inverts the module at column x, row y.
bool maskFn(int mask, int x, int y);

// The 15-bit format word of level M and `mask`, bit 14 the most significant.
uint16_t formatWord(int mask);

// Writes both copies of the format word for mask, and the dark module, into grid.
void writeFormat(Grid& grid, int size, int mask);

// The four parts of the mask penalty of a finished grid.
struct penaltyScores {
  int runs = 0;     // runs of 5 or more modules of one colour: length - 2 each
  int blocks = 0;   // 2 x 2 squares of one colour: 3 each, overlaps counted
  int finders = 0;  // 1011101 0000 and 0000 1011101 in a row or column: 40 each
  int balance = 0;  // 10 per full 5% that the dark share is away from 50%
  int total() const { return runs + blocks + finders + balance; }
};

penaltyScores penaltyParts(const Grid& grid);
int penalty(const Grid& grid);

}  // namespace sv::qr
