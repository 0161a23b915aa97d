// The recognition stack (engines, image decoding, OpenCV) as a module of its own,
// `mathwick-recognize.so`, which the service loads on the first recognition: a headless start
// then never maps the image libraries. This header names only what crosses the boundary.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/folders.h"
#include "recognize/engines.h"

namespace mwk::recognize {

class RecognitionService {
 public:
  virtual ~RecognitionService() = default;
  // Decodes the image (PNG or JPEG) and recognises it; throws the recognizer's failures.
  virtual Recognition recognize_image_bytes(const std::string& bytes) = 0;
  // "data:image/png;base64,..." of the image (PNG or JPEG) at most `max_width` pixels wide;
  // throws BadImage for bytes that are no picture.
  virtual std::string thumbnail_data_url(const std::string& bytes, int max_width) = 0;
  virtual bool consent_wanted() const = 0;
  virtual void clear_consent_wanted() = 0;
};

}  // namespace mwk::recognize

extern "C" {
// A new service over the settings and folders, owned by the caller.
mwk::recognize::RecognitionService* mwk_recognition_create(mwk::Config* config, mwk::Folders* folders);
// `mathwick recognize IMAGE`.
int mwk_recognition_cli(const std::vector<std::string>* args, mwk::Config* config, mwk::Folders* folders,
                        std::ostream* out, std::ostream* err);
}
