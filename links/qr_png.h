// QR codes as PNG images, the way a tablet camera reads them best: error-correction level M, the
// smallest version that holds the text, 10 pixels per module, a quiet zone of 4 modules, black on
// white.
#pragma once

#include <string>
#include <string_view>

namespace mwk::links {

inline constexpr int QR_MODULE_PIXELS = 10;
inline constexpr int QR_QUIET_MODULES = 4;

// The PNG bytes of the QR code of `text` (UTF-8; text beyond ASCII is marked as UTF-8 for the
// reader). Throws BadInput when the text does not fit in any QR version.
std::string qr_png(std::string_view text);

}  // namespace mwk::links
