// PNG picture of a symbol, written with libpng into memory.
//
// libpng reports errors by longjmp to a setjmp point. A longjmp that skips a C++
// destructor is undefined behaviour, so every libpng call that can fail sits in
// writeImage, whose frame (like the callbacks') holds only trivially destructible
// values; the C++ objects (buffers, the RAII owner of png_struct) live in the caller,
// which the jump never leaves.
#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <new>

#include "qr/qr.h"

namespace sv::qr {

namespace {

// Shared with the libpng callbacks; plain data only.
struct pngContext {
  std::vector<uint8_t>* out = nullptr;
  char error[200] = {};
};

void pngFail(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<pngContext*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message ? message : "unknown error");
  png_longjmp(png, 1);
}

void pngWarn(png_structp, png_const_charp) {}  // nothing is logged here

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* ctx = static_cast<pngContext*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    ctx->out->insert(ctx->out->end(), data, data + length);
  } catch (...) {
    failed = true;
  }
  // Outside the try block: png_error jumps away, and no C++ object may be alive here.
  if (failed) png_error(png, "out of memory");
}

// Owns one libpng write struct and its info struct.
class pngWriteStruct {
 public:
  explicit pngWriteStruct(pngContext* ctx)
      : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, ctx, pngFail, pngWarn)) {
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~pngWriteStruct() {
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  pngWriteStruct(const pngWriteStruct&) = delete;
  pngWriteStruct& operator=(const pngWriteStruct&) = delete;

  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The picture: the symbol's modules (row-major, 1 = dark), scaled, inside the
// quiet zone. One row buffer is reused for all pixel rows of a module row, so the
// memory needed grows with the side, not with its square.
struct picture {
  const uint8_t* modules;
  uint32_t count;  // modules a side
  uint32_t scale;
  uint32_t side;   // pixels a side
  uint8_t* row;    // side * 4 bytes
};

void paint(uint8_t* px, const uint8_t (&rgba)[4]) {
  for (int c = 0; c < 4; ++c) px[c] = rgba[c];
}

// Fills pic.row with module row r, or with the quiet zone when r is -1.
void fillRow(const picture& pic, int64_t r) {
  for (uint32_t x = 0; x < pic.side; ++x) {
    const int64_t c = static_cast<int64_t>(x / pic.scale) - kQuietZone;
    const bool dark = r >= 0 && c >= 0 && c < pic.count && pic.modules[r * pic.count + c] != 0;
    paint(pic.row + size_t{x} * 4, dark ? kDark : kLight);
  }
}

// Writes the picture as an RGBA PNG. False when libpng failed; its message is then
// in ctx->error.
bool writeImage(png_structp png, png_infop info, pngContext* ctx, const picture& pic) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, ctx, pngWrite, nullptr);
  png_set_IHDR(png, info, pic.side, pic.side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  int64_t filled = -2;
  for (uint32_t y = 0; y < pic.side; ++y) {
    int64_t r = static_cast<int64_t>(y / pic.scale) - kQuietZone;
    if (r < 0 || r >= pic.count) r = -1;
    if (r != filled) {
      fillRow(pic, r);
      filled = r;
    }
    png_write_row(png, pic.row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> PNG(std::string_view text, int scale) {
  Result<Grid> encoded = Encode(text);
  if (!encoded.ok()) return encoded.error();
  const Grid& grid = encoded.value();
  if (scale < 1) return Error::format("qr: bad scale {}", scale);

  const size_t count = grid.size();
  const uint64_t side64 = static_cast<uint64_t>(scale) * (count + 2 * kQuietZone);
  if (side64 > PNG_UINT_31_MAX) return Error::format("qr: bad scale {}", scale);
  const auto side = static_cast<uint32_t>(side64);

  try {
    std::vector<uint8_t> modules(count * count);
    for (size_t r = 0; r < count; ++r) {
      for (size_t c = 0; c < count; ++c) modules[r * count + c] = grid[r][c] ? 1 : 0;
    }
    std::vector<uint8_t> row(size_t{side} * 4);
    const picture pic{modules.data(), static_cast<uint32_t>(count),
                      static_cast<uint32_t>(scale), side, row.data()};

    std::vector<uint8_t> out;
    pngContext ctx;
    ctx.out = &out;
    pngWriteStruct writer(&ctx);
    if (!writer.ok()) return Error("qr: png: cannot create writer");
    if (!writeImage(writer.png(), writer.info(), &ctx, pic)) {
      return Error::format("qr: png: {}", ctx.error);
    }
    return out;
  } catch (const std::bad_alloc&) {
    return Error("qr: png: out of memory");
  }
}

}  // namespace sv::qr
