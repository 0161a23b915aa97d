// The local recognition engine as the dispatch sees it: one object per process, made by a
// replaceable factory, that turns an image into cleaned LaTeX without any network. When no local
// engine can run (no model files, no server program, unsuitable machine) its `recognize` throws
// `NotReady` with code "no_engine" and the reason as message.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace mwk::recognize {

class LocalEngine {
 public:
  virtual ~LocalEngine() = default;

  virtual std::string recognize(const cv::Mat& image) = 0;

  // Engines that can start ahead of the first recognition say so and do it in `warm`.
  virtual bool can_warm() const { return false; }
  virtual void warm() {}

  // Whether a server process of this engine is running now (status pages).
  virtual bool alive() { return false; }
};

}  // namespace mwk::recognize
