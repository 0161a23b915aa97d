// Test helper: a process that holds a local engine with a running server, prints
// "server <pid>" once the server answered, and then waits to be killed.
//   local_engine_host <server program> <model folder>
#include <unistd.h>

#include <iostream>

#include <opencv2/core.hpp>

#include "recognize/glm_ocr_local.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  mwk::recognize::LocalServerLookup where{"", argv[1], argv[2]};
  mwk::recognize::GlmOcrLocal engine([where] { return where; });
  try {
    engine.recognize(cv::Mat(20, 20, CV_8UC3, cv::Scalar::all(255)));
  } catch (const std::exception& e) {
    std::cout << "failed " << e.what() << std::endl;
    return 1;
  }
  std::cout << "server " << engine.server_pid() << std::endl;
  while (true) pause();
}
