/*
 * Loads the recognition module with dlopen and resolves its C entry points, turning a failed load
 * or a missing symbol into NotReady. service() creates the recognition service once, passing the
 * config and folders to the module's create function, and keeps it in service_. Later calls and
 * loaded() see that same object. run_cli opens the module on its own and hands the arguments and
 * streams to the module's command-line entry, returning its exit code.
 */
#include "app/recognition_loader.h"

#include <dlfcn.h>

#include "foundation/errors.h"
#include "foundation/log.h"

namespace mwk {
namespace {

void* open_module(const std::filesystem::path& path) {
  // RTLD_GLOBAL is not needed: the module binds the foundation to the program's own copy.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    log::get("mwk.recognizer")->error("识别模块加载失败：{}", dlerror());
    throw NotReady("识别模块没有装好", "重新安装 Mathwick 可以补回缺失的文件", "no_engine");
  }
  return handle;
}

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  auto fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (!fn) throw NotReady("识别模块版本不对", "重新安装 Mathwick", "no_engine");
  return fn;
}

}  // namespace

RecognitionLoader::RecognitionLoader(std::filesystem::path module_path, Config& config, Folders& folders)
    : module_path_(std::move(module_path)), config_(config), folders_(folders) {}

recognize::RecognitionService& RecognitionLoader::service() {
  std::lock_guard lock(mutex_);
  // The lock makes concurrent first calls build only one service. If opening or lookup throws,
  // service_ stays empty, so the next call tries to load again.
  if (!service_) {
    // The module stays loaded for the life of the process.
    void* handle = open_module(module_path_);
    auto create = symbol<decltype(&mwk_recognition_create)>(handle, "mwk_recognition_create");
    service_.reset(create(&config_, &folders_));
  }
  return *service_;
}

bool RecognitionLoader::loaded() const {
  std::lock_guard lock(mutex_);
  return service_ != nullptr;
}

int RecognitionLoader::run_cli(const std::filesystem::path& module_path, const std::vector<std::string>& args,
                               Config& config, Folders& folders, std::ostream& out, std::ostream& err) {
  void* handle = open_module(module_path);
  auto cli = symbol<decltype(&mwk_recognition_cli)>(handle, "mwk_recognition_cli");
  return cli(&args, &config, &folders, &out, &err);
}

}  // namespace mwk
