/*
 * Turns PNG and JPEG bytes into OpenCV matrices stood upright by their Exif orientation, turns and
 * mirrors pictures, and encodes PNG and JPEG. decode_image picks a decoder by the leading bytes;
 * each decoder checks the declared size against the limits before allocating pixels, decodes
 * through libpng's simplified API or turbojpeg, then reads the orientation tag (from an eXIf chunk
 * or the JPEG's Exif APP1 segment) and hands it to apply_orientation. Quarter turns go through
 * transposed, which copies in cache-sized tiles in parallel. encode_png routes libpng's output and
 * errors through a sink in its own frame; encode_jpeg and decode_image_grey first flatten alpha
 * onto white with to_bgr.
 */
#include "photo/image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "foundation/errors.h"

namespace mwk::photo {

namespace {

// The fixed eight-byte PNG signature; anything shorter is not a PNG.
bool is_png(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
// A JPEG starts with the SOI marker FF D8, and the next marker's FF follows at once.
bool is_jpeg(std::string_view b) {
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
         static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF;
}

// Big-endian 32-bit read; the caller guarantees four readable bytes.
std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Takes 64-bit sides so the product of two 32-bit PNG header fields cannot overflow: 100000 x
// 100000 gives 10^10, which still compares correctly against MAX_IMAGE_PIXELS.
void check_size(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) throw BadImage("image has no pixels");
  if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE || width * height > MAX_IMAGE_PIXELS) {
    throw ImageTooLarge("image too large: " + std::to_string(width) + "x" + std::to_string(height));
  }
}

// The TIFF block of a JPEG's Exif APP1 segment, if any.
std::string_view jpeg_exif_block(std::string_view b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // Starts past the two SOI bytes.
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (u(pos) != 0xFF) return {};
    unsigned char marker = u(pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return {};  // image data starts: no more metadata
    // The big-endian length counts its own two bytes, so a length of 16 means a 14-byte payload at
    // pos + 4 and the next marker at pos + 18.
    size_t length = (size_t(u(pos + 2)) << 8) | u(pos + 3);
    // A length that is too short or runs past the end stops the search rather than reading beyond
    // the buffer.
    if (length < 2 || pos + 2 + length > b.size()) return {};
    std::string_view payload = b.substr(pos + 4, length - 2);
    // Only an APP1 segment whose payload opens with the six-byte Exif header carries the TIFF
    // block returned after it.
    if (marker == 0xE1 && payload.size() > 6 && payload.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      return payload.substr(6);
    }
    pos += 2 + length;
  }
  return {};
}

struct PngChunks {
  std::int64_t width = 0, height = 0;
  std::string_view exif;
};

// Walks the chunks without checking CRCs, only to learn the declared size and find an eXIf chunk;
// libpng does the real validation.
PngChunks scan_png(std::string_view b) {
  PngChunks out;
  size_t pos = 8;
  auto p = reinterpret_cast<const unsigned char*>(b.data());
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC: 12 bytes plus the
  // data.
  while (pos + 12 <= b.size()) {
    std::uint32_t length = be32(p + pos);
    std::string_view type = b.substr(pos + 4, 4);
    // Written as a subtraction so a huge length cannot wrap pos + 12 + length; the loop condition
    // keeps b.size() - pos - 12 from going negative.
    if (length > b.size() - pos - 12) break;  // truncated chunk: the decoder reports it
    std::string_view data = b.substr(pos + 8, length);
    if (type == "IHDR" && length >= 8) {
      out.width = be32(p + pos + 8);
      out.height = be32(p + pos + 12);
    } else if (type == "eXIf") {
      out.exif = data;
    } else if (type == "IEND") {
      break;
    }
    pos += 12 + length;
  }
  return out;
}

cv::Mat decode_png(std::string_view bytes) {
  PngChunks chunks = scan_png(bytes);
  // A width of 0 here means no usable IHDR was found before the scan stopped.
  if (chunks.width == 0) throw BadImage("PNG without header");
  // Checked before libpng allocates anything; 552 checks again against the size libpng itself
  // read.
  check_size(chunks.width, chunks.height);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string why = image.message;
    png_image_free(&image);
    throw BadImage("PNG: " + why);
  }
  check_size(image.width, image.height);
  int type;
  // The requested format chooses the layout the simplified API delivers: alpha keeps four
  // channels, colour three, otherwise one grey channel.
  if (image.format & PNG_FORMAT_FLAG_ALPHA) {
    image.format = PNG_FORMAT_BGRA;
    type = CV_8UC4;
  } else if (image.format & PNG_FORMAT_FLAG_COLOR) {
    image.format = PNG_FORMAT_BGR;
    type = CV_8UC3;
  } else {
    image.format = PNG_FORMAT_GRAY;
    type = CV_8UC1;
  }
  cv::Mat out(static_cast<int>(image.height), static_cast<int>(image.width), type);
  // The row stride is the matrix's own step, so any row padding in out is respected.
  if (!png_image_finish_read(&image, nullptr, out.data, static_cast<png_int_32>(out.step[0]), nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    throw BadImage("PNG: " + why);
  }
  png_image_free(&image);
  // An empty eXIf view yields orientation 1, which returns the picture as decoded.
  return apply_orientation(out, exif_orientation(chunks.exif));
}

// Owns one turbojpeg handle and destroys it on every way out of the caller, including throws.
struct TjHandle {
  explicit TjHandle(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {
    if (!h) throw std::runtime_error("turbojpeg init failed");
  }
  ~TjHandle() { tjDestroy(h); }
  tjhandle h;
};

cv::Mat decode_jpeg(std::string_view bytes, bool want_grey) {
  TjHandle tj(false);
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  // The header is read first so the size check comes before the pixel buffer is allocated.
  if (tjDecompressHeader3(tj.h, data, bytes.size(), &width, &height, &subsamp, &colorspace) != 0) {
    throw BadImage(std::string("JPEG: ") + tjGetErrorStr2(tj.h));
  }
  check_size(width, height);
  if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) throw BadImage("JPEG: CMYK pictures are not supported");
  // Grey output of a colour JPEG is its luminance channel as stored: the decoder skips the
  // chroma and the colour conversion altogether.
  bool grey = colorspace == TJCS_GRAY || want_grey;
  cv::Mat out(height, width, grey ? CV_8UC1 : CV_8UC3);
  int rc = tjDecompress2(tj.h, data, bytes.size(), out.data, width, static_cast<int>(out.step[0]), height,
                         grey ? TJPF_GRAY : TJPF_BGR, 0);
  if (rc != 0) {
    std::string why = tjGetErrorStr2(tj.h);
    // A warning about odd but complete data still yields the picture; a missing end does not.
    bool warning_only = tjGetErrorCode(tj.h) == TJERR_WARNING &&
                        why.find("Premature end") == std::string::npos;
    if (!warning_only) throw BadImage("JPEG: " + why);
  }
  return apply_orientation(out, exif_orientation(jpeg_exif_block(bytes)));
}

}  // namespace

// Reads the TIFF header (byte order II or MM, the magic 42, the first IFD offset), then looks only
// in that first IFD for the orientation tag; every failure returns 1, meaning as stored.
int exif_orientation(std::string_view t) {
  if (t.size() < 8) return 1;
  bool little = t[0] == 'I' && t[1] == 'I';
  if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
  auto u = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(t[i])); };
  auto r16 = [&](size_t i) -> std::uint32_t { return little ? u(i) | (u(i + 1) << 8) : (u(i) << 8) | u(i + 1); };
  auto r32 = [&](size_t i) -> std::uint32_t {
    return little ? u(i) | (u(i + 1) << 8) | (u(i + 2) << 16) | (u(i + 3) << 24)
                  : (u(i) << 24) | (u(i + 1) << 16) | (u(i + 2) << 8) | u(i + 3);
  };
  if (r16(2) != 42) return 1;
  std::uint32_t ifd = r32(4);
  // The IFD must start inside the block with room for its two-byte entry count.
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  std::uint32_t count = r16(ifd);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each IFD entry is 12 bytes: tag, type, count and a 4-byte value field.
    size_t entry = size_t(ifd) + 2 + size_t(i) * 12;
    if (entry + 12 > t.size()) return 1;
    // Tag 0x0112 of type 3 (SHORT) holds the value in the first two bytes of the value field, read
    // in the block's byte order.
    if (r16(entry) == 0x0112 && r16(entry + 2) == 3) {
      std::uint32_t v = r16(entry + 8);
      // Values outside 1..8 are treated as 1.
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

namespace {

// dst(i, j) = src(flip_rows ? R-1-j : j, flip_cols ? C-1-i : i): a transposition with optional
// flips. Quarter turns of camera pictures are the costliest step of the photo path, so the
// copy works on blocks that stay in the cache (OpenCV's transpose walks whole columns), grey
// pictures 8 x 8 bytes at a time in registers, and the two halves run in parallel.
template <class Pixel>
void transposing_copy(const cv::Mat& src, cv::Mat& dst, bool flip_rows, bool flip_cols) {
  constexpr int TILE = 32;
  const int R = src.rows, C = src.cols;
  // Tasks split the source columns into tiles; tile ti writes only destination rows ti*32 to
  // ti*32+31, so no two tasks touch the same memory.
  cv::parallel_for_(cv::Range(0, (C + TILE - 1) / TILE), [&](const cv::Range& tiles) {
    const Pixel* rows[TILE];
    for (int ti = tiles.start; ti < tiles.end; ++ti) {
      int i_begin = ti * TILE, i_end = std::min(C, i_begin + TILE);
      for (int j0 = 0; j0 < R; j0 += TILE) {
        int j_end = std::min(R, j0 + TILE);
        // With flip_rows, dst(i, j) = src(R-1-j, i), which is a clockwise quarter turn.
        for (int j = j0; j < j_end; ++j) rows[j - j0] = src.ptr<Pixel>(flip_rows ? R - 1 - j : j);
        for (int i = i_begin; i < i_end; ++i) {
          Pixel* d = dst.ptr<Pixel>(i) + j0;
          int sx = flip_cols ? C - 1 - i : i;
          for (int j = 0; j < j_end - j0; ++j) d[j] = rows[j][sx];
        }
      }
    }
  });
}

// Transposes the 8 x 8 bytes held in r[0..7] (byte k of r[i] is element i, k) by swapping
// ever larger sub-blocks: single bytes, then pairs, then quadruples.
inline void transpose_8x8_bytes(std::uint64_t r[8]) {
  // Delta swap: exchanges the bits selected by mask in r[b] with those shift bits higher in r[a].
  auto swap = [&](int a, int b, int shift, std::uint64_t mask) {
    std::uint64_t t = ((r[a] >> shift) ^ r[b]) & mask;
    r[b] ^= t;
    r[a] ^= t << shift;
  };
  for (int i = 0; i < 8; i += 2) swap(i, i + 1, 8, 0x00FF00FF00FF00FFull);
  for (int i : {0, 1, 4, 5}) swap(i, i + 2, 16, 0x0000FFFF0000FFFFull);
  for (int i = 0; i < 4; ++i) swap(i, i + 4, 32, 0x00000000FFFFFFFFull);
}

template <>
void transposing_copy<uchar>(const cv::Mat& src, cv::Mat& dst, bool flip_rows, bool flip_cols) {
  const int R = src.rows, C = src.cols;
  auto src_row = [&](int j) { return src.ptr<uchar>(flip_rows ? R - 1 - j : j); };
  auto dst_row = [&](int i) { return dst.ptr<uchar>(flip_cols ? C - 1 - i : i); };
  // Only whole 8 x 8 blocks take the register path: with R = 1003, R8 = 1000 and rows 1000 to 1002
  // are copied one byte at a time at 697.
  const int R8 = R / 8 * 8, C8 = C / 8 * 8;
  // Strips of 64 source columns (a cache line of each row); down a strip, the rows eight at a
  // time, each 8 x 8 block transposed in registers.
  constexpr int STRIP = 64;
  // Strips cover only the first C8 columns; the leftover columns are copied at 703 after all tasks
  // have finished.
  cv::parallel_for_(cv::Range(0, (C8 + STRIP - 1) / STRIP), [&](const cv::Range& strips) {
    for (int strip = strips.start; strip < strips.end; ++strip) {
      const int x_begin = strip * STRIP, x_end = std::min(C8, x_begin + STRIP);
      for (int j0 = 0; j0 < R8; j0 += 8) {
        const uchar* s[8];
        for (int k = 0; k < 8; ++k) s[k] = src_row(j0 + k);
        for (int x0 = x_begin; x0 < x_end; x0 += 8) {
          std::uint64_t r[8];
          // memcpy into a 64-bit word avoids any alignment requirement on the source row.
          for (int k = 0; k < 8; ++k) std::memcpy(&r[k], s[k] + x0, 8);
          transpose_8x8_bytes(r);
          // r[k] now holds source column x0 + k over the rows j0 .. j0 + 7 (in the order read).
          for (int k = 0; k < 8; ++k) std::memcpy(dst_row(x0 + k) + j0, &r[k], 8);
        }
      }
      // The leftover rows of this strip are written by the same task, so each destination row
      // still has a single writer.
      for (int j = R8; j < R; ++j) {
        const uchar* row = src_row(j);
        for (int x = x_begin; x < x_end; ++x) dst_row(x)[j] = row[x];
      }
    }
  });
  for (int x = C8; x < C; ++x) {
    uchar* d = dst_row(x);
    for (int j = 0; j < R; ++j) d[j] = src_row(j)[x];
  }
}

cv::Mat transposed(const cv::Mat& src, bool flip_rows, bool flip_cols) {
  cv::Mat dst(src.cols, src.rows, src.type());
  // Dispatch is by element byte size, so any 1-, 3- or 4-byte element type uses the byte copies;
  // other sizes fall back to cv::transpose followed by the matching flip.
  switch (src.elemSize()) {
    case 1: transposing_copy<uchar>(src, dst, flip_rows, flip_cols); break;
    case 3: transposing_copy<cv::Vec3b>(src, dst, flip_rows, flip_cols); break;
    case 4: transposing_copy<cv::Vec4b>(src, dst, flip_rows, flip_cols); break;
    default: {
      cv::Mat t;
      cv::transpose(src, t);
      if (flip_rows && flip_cols) cv::flip(t, dst, -1);
      else if (flip_rows) cv::flip(t, dst, 1);
      else if (flip_cols) cv::flip(t, dst, 0);
      else dst = t;
    }
  }
  return dst;
}

}  // namespace

cv::Mat rotate_clockwise(const cv::Mat& image, int degrees) {
  cv::Mat out;
  // Folds any angle into 0..359: -90 becomes 270. Angles that are not multiples of 90 return the
  // input matrix itself.
  switch (((degrees % 360) + 360) % 360) {
    case 90: return transposed(image, true, false);
    case 180: cv::rotate(image, out, cv::ROTATE_180); return out;
    case 270: return transposed(image, false, true);
    default: return image;
  }
}

// Exif orientations: 2 and 4 mirror left-right and top-bottom, 5 is a plain transpose, 7 the
// anti-transpose dst(i, j) = src(R-1-j, C-1-i), and 3, 6 and 8 are turns.
cv::Mat apply_orientation(const cv::Mat& image, int orientation) {
  cv::Mat out;
  switch (orientation) {
    case 2: cv::flip(image, out, 1); return out;
    case 3: return rotate_clockwise(image, 180);
    case 4: cv::flip(image, out, 0); return out;
    case 5: return transposed(image, false, false);
    case 6: return rotate_clockwise(image, 90);
    case 7: return transposed(image, true, true);
    case 8: return rotate_clockwise(image, 270);
    default: return image;
  }
}

// Formats are chosen by signature alone; file names and declared types play no part.
cv::Mat decode_image(std::string_view bytes) {
  if (is_png(bytes)) return decode_png(bytes);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, false);
  throw BadImage("cannot identify image file");
}

// A JPEG is decoded straight to luminance; other formats are decoded in full, with any alpha
// flattened onto white before greying.
cv::Mat decode_image_grey(std::string_view bytes) {
  if (is_jpeg(bytes)) return decode_jpeg(bytes, true);
  cv::Mat image = decode_image(bytes);
  if (image.channels() == 1) return image;
  cv::Mat grey;
  cv::cvtColor(to_bgr(image), grey, cv::COLOR_BGR2GRAY);
  return grey;
}

cv::Mat read_image_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open image", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Refuse files far beyond any picture we accept before reading them whole.
  in.seekg(0, std::ios::end);
  auto size = static_cast<std::int64_t>(in.tellg());
  // A 512 MiB cap applied before the whole file is read into memory.
  if (size > 512LL * 1024 * 1024) throw BadImage("image file too large");
  in.seekg(0);
  std::string bytes(static_cast<size_t>(std::max<std::int64_t>(size, 0)), '\0');
  in.read(bytes.data(), size);
  return decode_image(bytes);
}

namespace {

// Shared with libpng through its io and error pointers: the output bytes and the last error
// message.
struct PngSink {
  std::string bytes;
  std::string error;
};

// Turns a failed append into png_error, so no C++ exception passes through libpng's C frames.
void png_write_to_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->bytes.append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    png_error(png, "out of memory");
  }
}

// Keeps the message for encode_png and jumps back to its setjmp; it never returns normally.
void png_on_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message ? message : "unknown error";
  png_longjmp(png, 1);
}
void png_on_warning(png_structp, png_const_charp) {}

}  // namespace

std::string encode_png(const cv::Mat& image, PngCompression compression) {
  if (image.empty() || image.depth() != CV_8U) throw std::invalid_argument("encode_png: 8-bit image expected");
  int color_type;
  switch (image.channels()) {
    case 1: color_type = PNG_COLOR_TYPE_GRAY; break;
    case 3: color_type = PNG_COLOR_TYPE_RGB; break;
    case 4: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: throw std::invalid_argument("encode_png: 1, 3 or 4 channels expected");
  }
  PngSink sink;
  // The sink is passed as the error pointer that png_on_error reads.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_on_error, png_on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG encode: out of memory");
  }
  // libpng reports failures by jumping back here; nothing between holds a C++ resource that
  // would need unwinding (the sink lives in this frame).
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encode: " + sink.error);
  }
  png_set_write_fn(png, &sink, png_write_to_sink, nullptr);
  if (compression == PngCompression::scan) {
    // Rows of a scan are mostly flat white: row filters only cost time there, and zlib's
    // highest level finds the long runs.
    png_set_compression_level(png, 9);
    png_set_filter(png, 0, PNG_FILTER_NONE);
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8, color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // OpenCV stores BGR(A) while PNG stores RGB(A); libpng swaps the order as it writes.
  if (image.channels() > 1) png_set_bgr(png);
  for (int y = 0; y < image.rows; ++y) png_write_row(png, const_cast<png_bytep>(image.ptr<png_byte>(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(sink.bytes);
}

std::string encode_jpeg(const cv::Mat& image, int quality) {
  if (image.empty() || image.depth() != CV_8U) throw std::invalid_argument("encode_jpeg: 8-bit image expected");
  cv::Mat src = image.channels() == 4 ? to_bgr(image) : image;
  if (src.channels() != 1 && src.channels() != 3) throw std::invalid_argument("encode_jpeg: 1 or 3 channels expected");
  bool grey = src.channels() == 1;
  TjHandle tj(true);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Colour uses 4:2:0 chroma subsampling, grey its own mode; quality is clamped, so 0 becomes 1
  // and 150 becomes 100.
  int rc = tjCompress2(tj.h, src.data, src.cols, static_cast<int>(src.step[0]), src.rows,
                       grey ? TJPF_GRAY : TJPF_BGR, &buffer, &size, grey ? TJSAMP_GRAY : TJSAMP_420,
                       std::clamp(quality, 1, 100), 0);
  // Takes ownership of the buffer turbojpeg allocated, so it is freed on the error path as well as
  // after the copy at 861.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, [](unsigned char* p) { tjFree(p); });
  if (rc != 0) throw std::runtime_error(std::string("JPEG encode: ") + tjGetErrorStr2(tj.h));
  return std::string(reinterpret_cast<char*>(buffer), size);
}

cv::Mat to_bgr(const cv::Mat& image) {
  cv::Mat out;
  switch (image.channels()) {
    // A three-channel input is deep-copied, so the result never shares pixels with the input.
    case 3: return image.clone();
    case 1: cv::cvtColor(image, out, cv::COLOR_GRAY2BGR); return out;
    case 4: {
      out.create(image.rows, image.cols, CV_8UC3);
      for (int y = 0; y < image.rows; ++y) {
        const auto* s = image.ptr<cv::Vec4b>(y);
        auto* d = out.ptr<cv::Vec3b>(y);
        for (int x = 0; x < image.cols; ++x) {
          unsigned a = s[x][3];
          // Alpha is composited onto white with rounding: channel 0 at alpha 128 gives (0 + 255 *
          // 127 + 127) / 255 = 127, and alpha 0 always gives 255.
          for (int c = 0; c < 3; ++c) d[x][c] = static_cast<uchar>((s[x][c] * a + 255u * (255u - a) + 127u) / 255u);
        }
      }
      return out;
    }
    default: throw std::invalid_argument("to_bgr: 1, 3 or 4 channels expected");
  }
}

}  // namespace mwk::photo
