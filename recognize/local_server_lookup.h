// Where the local OCR server program and its model files are, or why local recognition cannot
// run. Plain file-system checks, kept apart from the engine so the service can answer "is local
// recognition available" without loading the image libraries.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/folders.h"

namespace mwk::recognize {

inline constexpr const char* GLM_MODEL_FILE = "GLM-OCR-Q8_0.gguf";
inline constexpr const char* GLM_PROJECTOR_FILE = "mmproj-GLM-OCR-Q8_0.gguf";

struct LocalServerLookup {
  std::string unavailable_reason;  // empty: usable
  std::filesystem::path program;
  std::filesystem::path model_dir;
};

// Linux: the program from MWK_LLAMA_SERVER, `llama/llama-server` under the resource folder, or
// `llama-server` on the search path (each must be an executable file); the model in
// `models/glm-ocr` under the data folder, then under the resource folder.
LocalServerLookup linux_server_lookup(const Folders& folders, const EnvLookup& env);
std::optional<std::filesystem::path> linux_model_dir(const Folders& folders);
std::optional<std::filesystem::path> linux_server_program(const Folders& folders, const EnvLookup& env);

std::optional<std::filesystem::path> find_model_dir(const std::vector<std::filesystem::path>& candidates);
std::optional<std::filesystem::path> find_executable(const std::vector<std::filesystem::path>& candidates);
// `name` on a PATH-style list of folders.
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_list);

}  // namespace mwk::recognize
