// Test helper: a process that holds a local engine with a running server, prints
// "server <pid>" once the server answered, and then waits to be killed.
//   local_engine_host <server program> <model folder> [watchdog]
#include <unistd.h>

#include <iostream>

#include <opencv2/core.hpp>

#include "recognize/glm_ocr_local.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  mwk::recognize::LocalServerLookup where{"", argv[1], argv[2]};
  auto settings = argc == 4 ? mwk::recognize::mac_settings() : mwk::recognize::GlmOcrSettings{};
  mwk::recognize::GlmOcrLocal engine([where] { return where; }, settings);
  try {
    engine.recognize(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(255)));
  } catch (const std::exception& e) {
    std::cout << "failed " << e.what() << std::endl;
    return 1;
  }
  std::cout << "server " << engine.server_pid() << std::endl;
  while (true) pause();
}
