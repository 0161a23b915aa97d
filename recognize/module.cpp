#include "recognize/module.h"

#include "photo/image.h"
#include "recognize/cli.h"
#include "recognize/image_prep.h"
#include "recognize/recognizer.h"

namespace mwk::recognize {
namespace {

class LoadedRecognition final : public RecognitionService {
 public:
  LoadedRecognition(Config& config, Folders& folders) : recognizer_(config, folders) {}

  Recognition recognize_image_bytes(const std::string& bytes) override {
    return recognizer_.recognize(photo::decode_image(bytes));
  }
  std::string thumbnail_data_url(const std::string& bytes, int max_width) override {
    return png_data_url(photo::encode_png(limit_width(photo::decode_image(bytes), max_width)));
  }
  bool consent_wanted() const override { return recognizer_.consent_wanted(); }
  void clear_consent_wanted() override { recognizer_.clear_consent_wanted(); }

 private:
  Recognizer recognizer_;
};

}  // namespace
}  // namespace mwk::recognize

extern "C" {

mwk::recognize::RecognitionService* mwk_recognition_create(mwk::Config* config, mwk::Folders* folders) {
  return new mwk::recognize::LoadedRecognition(*config, *folders);
}

int mwk_recognition_cli(const std::vector<std::string>* args, mwk::Config* config, mwk::Folders* folders,
                        std::ostream* out, std::ostream* err) {
  return mwk::run_recognize(*args, *config, *folders, *out, *err);
}
}
