#include "recognize/cli.h"

#include <filesystem>

#include "foundation/errors.h"
#include "foundation/log.h"
#include "photo/image.h"
#include "recognize/recognizer.h"

namespace mwk {

namespace {

constexpr const char* kUsage =
    "usage: mathwick recognize IMAGE\n"
    "Recognises the formula in a PNG or JPEG file with the current settings and prints the\n"
    "result as JSON ({\"latex\", \"engine\", \"note\"}), or the error reply and exit status 1.\n";

}  // namespace

int run_recognize(const std::vector<std::string>& args, mwk::Config& config, mwk::Folders& folders,
                  std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    out << kUsage;
    return 0;
  }
  if (args.size() != 1 || args[0].empty()) {
    err << kUsage;
    return 2;
  }
  try {
    // A path the user typed: a missing file is their typo, not a damaged installation.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(args[0], ec)) {
      throw BadInput("找不到图片文件：" + args[0], "检查路径是否写对（相对路径从当前文件夹算起）",
                     "image_not_found");
    }
    cv::Mat image = photo::read_image_file(args[0]);
    recognize::Recognizer recognizer(config, folders);
    auto result = recognizer.recognize(image);
    out << to_json(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
  } catch (const std::exception& e) {
    auto record = friendly(e);
    log::get("mwk.recognizer")->info("命令行识别失败：{}（{}）", record.error, record.code);
    out << record.reply().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 1;
  }
}

}  // namespace mwk
