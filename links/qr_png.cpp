/*
 * Turns text into a QR code PNG. encode builds the symbol with libqrencode in 8-bit mode at level
 * M, letting the library pick the version. qr_png paints the symbol into a packed 1-bit grayscale
 * bitmap with a quiet zone and enlarged modules. write_png_rows then streams the rows through
 * libpng into a std::string. The two libqrencode objects are freed by QrDeleter through
 * unique_ptr.
 */
#include "links/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <memory>
#include <stdexcept>
#include <vector>

#include "foundation/errors.h"

namespace mwk::links {
namespace {

constexpr unsigned int ECI_UTF8 = 26;

// One deleter type with an overload per libqrencode object, so both unique_ptr types share it.
struct QrDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
  void operator()(QRinput* input) const { QRinput_free(input); }
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::unique_ptr<QRcode, QrDeleter> encode(std::string_view text) {
  // Version 0 lets the library choose the smallest version that holds the data.
  std::unique_ptr<QRinput, QrDeleter> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) throw std::bad_alloc();
  // Readers take 8-bit data as Latin-1 unless told otherwise.
  if (!is_ascii(text) && QRinput_appendECIheader(input.get(), ECI_UTF8) != 0) throw std::bad_alloc();
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    throw std::runtime_error("QRinput_append failed");
  }
  std::unique_ptr<QRcode, QrDeleter> code(QRcode_encodeInput(input.get()));
  if (!code) {
    // ERANGE is treated as text too long for any version and becomes a user-facing BadInput. Any
    // other failure is a runtime_error.
    if (errno == ERANGE) {
      throw BadInput("配对内容太长，放不进二维码", "把中继地址换成短一些的再试", "bad_input");
    }
    throw std::runtime_error("QRcode_encodeInput failed");
  }
  return code;
}

// libpng's write callback: the io pointer is the std::string handed to png_set_write_fn.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports failures by longjmp; nothing between setjmp and the writes owns resources.
bool write_png_rows(std::string* out, png_bytepp rows, int side) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // A later libpng error jumps back here with setjmp returning nonzero. Both that path and a
  // failed info allocation free the write struct and report failure.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, append_bytes, nullptr);
  // Bit depth 1, grayscale: a 1 bit is white and a 0 bit is black.
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Rows of a QR code repeat ten times over: the "up" filter turns the repeats into zeros.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string qr_png(std::string_view text) {
  auto code = encode(text);
  // Example: a version-1 symbol is 21 modules wide, so modules = 29, side = 290 pixels and
  // row_bytes = (290+7)/8 = 37.
  const int modules = code->width + 2 * QR_QUIET_MODULES;
  const int side = modules * QR_MODULE_PIXELS;
  const std::size_t row_bytes = (static_cast<std::size_t>(side) + 7) / 8;
  // One packed pixel row per module row; each is shown QR_MODULE_PIXELS times.
  std::vector<png_byte> pixels(row_bytes * static_cast<std::size_t>(modules), 0xff);
  std::vector<png_bytep> rows;
  rows.reserve(static_cast<std::size_t>(side));
  for (int my = 0; my < modules; ++my) {
    png_bytep row = pixels.data() + row_bytes * static_cast<std::size_t>(my);
    int qy = my - QR_QUIET_MODULES;
    if (qy >= 0 && qy < code->width) {
      for (int qx = 0; qx < code->width; ++qx) {
        // Bit 0 of each libqrencode data byte marks a dark module.
        if (!(code->data[qy * code->width + qx] & 1)) continue;
        int first = (qx + QR_QUIET_MODULES) * QR_MODULE_PIXELS;
        for (int x = first; x < first + QR_MODULE_PIXELS; ++x) {
          // Pixels are packed with the most significant bit first. For x=13, byte 1 is changed
          // with mask 0x80>>5 = 0x04 cleared.
          row[static_cast<std::size_t>(x) / 8] &= static_cast<png_byte>(~(0x80 >> (x % 8)));
        }
      }
    }
    // The same row pointer is pushed once per pixel row, so rows ends with side entries while
    // pixels holds only one row per module.
    for (int i = 0; i < QR_MODULE_PIXELS; ++i) rows.push_back(row);
  }
  std::string png;
  if (!write_png_rows(&png, rows.data(), side)) throw std::runtime_error("PNG encoding of the QR code failed");
  return png;
}

}  // namespace mwk::links
