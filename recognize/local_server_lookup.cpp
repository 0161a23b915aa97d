#include "recognize/local_server_lookup.h"

#include <unistd.h>

namespace mwk::recognize {

namespace fs = std::filesystem;

namespace {

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_model_dir(const std::vector<fs::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(dir / GLM_MODEL_FILE, ec) && fs::is_regular_file(dir / GLM_PROJECTOR_FILE, ec)) {
      return dir;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_executable(const std::vector<fs::path>& candidates) {
  for (const auto& p : candidates) {
    if (!p.empty() && is_executable_file(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_list) {
  size_t pos = 0;
  while (pos <= path_list.size()) {
    auto colon = path_list.find(':', pos);
    std::string dir = path_list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? path_list.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> linux_model_dir(const Folders& folders) {
  return find_model_dir({folders.data_dir() / "models" / "glm-ocr", folders.resource("models/glm-ocr")});
}

std::optional<fs::path> linux_server_program(const Folders& folders, const EnvLookup& env) {
  std::vector<fs::path> programs;
  if (auto v = env("MWK_LLAMA_SERVER")) programs.emplace_back(*v);
  programs.push_back(folders.resource("llama/llama-server"));
  auto program = find_executable(programs);
  if (!program) {
    if (auto path = env("PATH")) program = find_on_path("llama-server", *path);
  }
  return program;
}


LocalServerLookup linux_server_lookup(const Folders& folders, const EnvLookup& env) {
  LocalServerLookup out;
  auto model = linux_model_dir(folders);
  auto program = linux_server_program(folders, env);
  if (!model) {
    out.unavailable_reason = "本地识别模型没有装好";
  } else if (!program) {
    out.unavailable_reason = "本地识别程序没有装好";
  } else {
    out.program = *program;
    out.model_dir = *model;
  }
  return out;
}

}  // namespace mwk::recognize
