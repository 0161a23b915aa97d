// Loads the recognition module (`mathwick-recognize.so` beside the program) on first use, so
// the image libraries stay out of the process until a formula is recognised.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "recognize/module.h"

namespace mwk {

class RecognitionLoader {
 public:
  RecognitionLoader(std::filesystem::path module_path, Config& config, Folders& folders);

  // The loaded service; throws NotReady when the module cannot be loaded.
  recognize::RecognitionService& service();
  bool loaded() const;

  // `mathwick recognize IMAGE` through the module.
  static int run_cli(const std::filesystem::path& module_path, const std::vector<std::string>& args, Config& config,
                     Folders& folders, std::ostream& out, std::ostream& err);

 private:
  std::filesystem::path module_path_;
  Config& config_;
  Folders& folders_;
  mutable std::mutex mutex_;
  std::unique_ptr<recognize::RecognitionService> service_;
};

}  // namespace mwk
