// The substitute platform layer: what the shared office code gets where there is no Windows.
// COM calls do nothing or fail with HostCallError(MK_E_UNAVAILABLE, "Mac 上没有 COM（操作不可用）");
// window enumeration finds nothing, the foreground window is none, window tests are false and
// texts empty; the registry fails with "Mac 上没有注册表" (closing a key does nothing); the last
// error is 0; opening a file with its default application runs the desktop's opener command.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "office/platform.h"

namespace mwk::office {

inline constexpr const char* NO_COM_TEXT = "Mac 上没有 COM（操作不可用）";
inline constexpr const char* NO_REGISTRY_TEXT = "Mac 上没有注册表";

class SubstitutePlatform : public Platform {
 public:
  // `opener` runs the default-application command for a path ("open" on macOS, "xdg-open" here).
  explicit SubstitutePlatform(std::function<void(const std::filesystem::path&)> opener = run_desktop_opener);

  void co_initialize() override {}
  void co_uninitialize() override {}
  int pump_waiting_messages() override { return 0; }
  std::uintptr_t dispatch(const std::string& prog_id) override;
  std::uintptr_t get_active_object(const std::string& prog_id) override;
  std::uintptr_t accessible_object(WindowHandle window) override;

  std::vector<WindowHandle> top_level_windows() override { return {}; }
  std::vector<WindowHandle> child_windows(WindowHandle) override { return {}; }
  WindowHandle foreground_window() override { return 0; }
  bool is_window(WindowHandle) override { return false; }
  bool is_window_visible(WindowHandle) override { return false; }
  std::string window_text(WindowHandle) override { return ""; }
  std::string class_name(WindowHandle) override { return ""; }
  std::uint32_t window_process_id(WindowHandle) override { return 0; }
  bool is_hung_app_window(WindowHandle) override { return false; }
  std::optional<bool> answers_within(WindowHandle, int) override { return std::nullopt; }

  std::uint32_t current_process_id() override;
  std::string process_image_path(std::uint32_t) override { return ""; }

  std::uintptr_t open_key(RegistryRoot root, const std::string& path) override;
  std::string query_value(std::uintptr_t key, const std::string& name) override;
  void close_key(std::uintptr_t) override {}

  int last_error() override { return 0; }
  void open_with_default_app(const std::filesystem::path& path) override { opener_(path); }

  // Runs "xdg-open <path>" (macOS: "open") without a shell; failures are logged.
  static void run_desktop_opener(const std::filesystem::path& path);

 private:
  std::function<void(const std::filesystem::path&)> opener_;
};

// The platform the shared code reaches, owned by the entry and set once at start-up before any
// shared part runs.
// Installing the substitute a second time changes nothing; on Windows it is never installed.
class PlatformSlot {
 public:
  Platform& get() const;
  bool installed() const { return platform_ != nullptr; }
  // Returns false (and changes nothing) when a platform is already there or on Windows.
  bool install_substitute(bool running_on_windows = false);
  // Tests and the Windows entry put their own implementation in.
  void install(std::unique_ptr<Platform> platform) { platform_ = std::move(platform); }

 private:
  std::unique_ptr<Platform> platform_;
};

}  // namespace mwk::office
