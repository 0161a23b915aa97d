/*
 * Encodes an 8-bit OpenCV image as PNG in memory with libpng. A write callback appends each chunk
 * to a std::string, and a libpng error jumps back to the setjmp handler, which frees the structs
 * and throws. Rows are written unfiltered at compression level 1.
 */
#include "docview/render/png_writer.h"

#include <csetjmp>
#include <stdexcept>

#include <png.h>

namespace mwk::docview::render_detail {
namespace {

void append(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the output string registered by png_set_write_fn.
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// Nothing is buffered outside the string, so there is nothing to flush.
void flush(png_structp) {}

}  // namespace

std::string encode_png(const cv::Mat& image) {
  if (image.empty() || image.depth() != CV_8U) throw std::invalid_argument("encode_png: 8-bit image expected");
  int colour_type;
  switch (image.channels()) {
    case 1: colour_type = PNG_COLOR_TYPE_GRAY; break;
    case 3: colour_type = PNG_COLOR_TYPE_RGB; break;
    case 4: colour_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: throw std::invalid_argument("encode_png: 1, 3 or 4 channels expected");
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("PNG encode: out of memory");
  png_infop info = png_create_info_struct(png);
  std::string out;
  // setjmp returns nonzero when libpng later reports an error inside this function; control
  // resumes here to free the structs and throw.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("PNG encode failed");
  }
  png_set_write_fn(png, &out, append, flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8, colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  // Level 1: rendered pictures are served at once; higher levels take several times as long for
  // files a tenth smaller.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // OpenCV keeps BGR(A), so libpng is told to swap to RGB while writing; grey needs no swap.
  if (image.channels() > 1) png_set_bgr(png);
  // Each row pointer comes from the Mat, so padded strides are handled; the cast only fits
  // libpng's non-const parameter.
  for (int y = 0; y < image.rows; ++y) png_write_row(png, const_cast<png_bytep>(image.ptr<png_byte>(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace mwk::docview::render_detail
