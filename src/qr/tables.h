// Fixed tables of the QR encoder: GF(256) arithmetic, the level-M version table,
// the alignment pattern centres and the alphanumeric character set.
//
// Every table is constexpr, computed by the compiler: it is complete before any
// code runs and is never written, so any number of threads may read it at once.
// The static_asserts below tie the tables to each other; a wrong edit fails the
// build instead of producing unreadable symbols.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace sv::qr {

// GF(2^8) with the primitive polynomial x^8 + x^4 + x^3 + x^2 + 1 and generator 2.
inline constexpr int kGfPoly = 0x11D;

struct gfTables {
  std::array<uint8_t, 256> exp{};  // exp[i] = 2^i; exp[255] = exp[0] = 1
  std::array<uint8_t, 256> log{};  // log[exp[i]] = i; log[0] is unused and stays 0
};

constexpr gfTables makeGfTables() {
  gfTables t;
  int a = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(a);
    t.log[a] = static_cast<uint8_t>(i);
    a <<= 1;
    if (a >= 256) a ^= kGfPoly;
  }
  t.exp[255] = t.exp[0];
  return t;
}

inline constexpr gfTables kGf = makeGfTables();
inline constexpr const std::array<uint8_t, 256>& gfExp = kGf.exp;
inline constexpr const std::array<uint8_t, 256>& gfLog = kGf.log;

// Codeword counts of one version at error correction level M. The data codewords
// split into `blocks` equal blocks, each followed by ec / blocks EC codewords.
struct qrVersion {
  int total;
  int data;
  int ec;
  int blocks;
};

inline constexpr int kMinVersion = 1;
inline constexpr int kMaxVersion = 4;

// Indexed by version; entry 0 is unused.
inline constexpr std::array<qrVersion, kMaxVersion + 1> qrVersions = {{
    {0, 0, 0, 0},
    {26, 16, 10, 1},
    {44, 28, 16, 1},
    {70, 44, 26, 1},
    {100, 64, 36, 2},
}};

constexpr int symbolSize(int version) { return 4 * version + 17; }

// Centre coordinates of the alignment patterns, by version (used for both x and y).
struct alignList {
  int count;
  std::array<int, 2> pos;
};

inline constexpr std::array<alignList, kMaxVersion + 1> alignPositions = {{
    {0, {0, 0}},
    {0, {0, 0}},
    {2, {6, 18}},
    {2, {6, 22}},
    {2, {6, 26}},
}};

// The 45 characters of alphanumeric mode; a character's value is its index.
inline constexpr std::string_view alnumChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";

// Value of c in alphanumeric mode, or -1 when c is outside the set.
constexpr int alnumValue(char c) {
  for (size_t i = 0; i < alnumChars.size(); ++i) {
    if (alnumChars[i] == c) return static_cast<int>(i);
  }
  return -1;
}

// Invariants the rest of the encoder relies on.
static_assert(gfExp[0] == 1 && gfExp[255] == 1 && gfExp[8] == 0x1D);
static_assert(alnumChars.size() == 45);
constexpr bool versionsConsistent() {
  for (int v = kMinVersion; v <= kMaxVersion; ++v) {
    const qrVersion& q = qrVersions[v];
    if (q.total != q.data + q.ec) return false;
    if (q.blocks < 1 || q.data % q.blocks != 0 || q.ec % q.blocks != 0) return false;
    const alignList& a = alignPositions[v];
    if (v > 1 && (a.count != 2 || a.pos[1] != symbolSize(v) - 7)) return false;
  }
  return true;
}
static_assert(versionsConsistent());

}  // namespace sv::qr
