// Turning failures into the one JSON reply shape: the HTTP layer's own failures (no such path,
// wrong method, too large, ...), stage failures of recognise-then-act operations, and every other
// failure through `friendly`, with the log line its code deserves.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace mwk::service {

// A failure of the HTTP layer itself, raised by handlers for unreadable requests.
class HttpLayerError : public std::runtime_error {
 public:
  explicit HttpLayerError(int status) : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

enum class Stage { recognition, insertion, action };

// Wraps the failure of one stage, so the reply names the stage and keeps the recognised formula.
class StageError : public std::exception {
 public:
  StageError(Stage stage, std::exception_ptr cause, std::string latex = "", std::string engine = "");
  const char* what() const noexcept override { return prefix_.c_str(); }
  const std::string& prefix() const { return prefix_; }
  const nlohmann::json& extras() const { return extras_; }
  std::exception_ptr cause() const { return cause_; }

 private:
  std::string prefix_;
  nlohmann::json extras_;
  std::exception_ptr cause_;
};

struct JsonReply {
  int status;
  nlohmann::json body;
};

// {ok false, error, hint, code} for an HTTP status the layer raised.
JsonReply http_layer_reply(int status);

// The reply for any failure of a request, logged as its code deserves.
JsonReply failure_reply(std::exception_ptr failure, const std::string& method, const std::string& path);

// English texts of older layers mapped to user-facing failures; anything else unchanged.
std::exception_ptr legacy_translation(std::exception_ptr failure);

bool is_expected_code(const std::string& code);

}  // namespace mwk::service
