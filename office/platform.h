// The Windows facilities the shared office code needs (COM runtime and automation, windows,
// processes, the registry, the default-application opener), as one interface. On Windows a
// Win32 implementation stands behind it; this build installs the substitute layer
// (substitute_platform.h), which finds no office program, no windows and no objects, and fails
// every attempt to bind one with a real HostCallError instead of pretending success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mwk::office {

using WindowHandle = std::uintptr_t;  // 0 = no window

// MK_E_UNAVAILABLE: COM is not there.
inline constexpr long MK_E_UNAVAILABLE = -2147221021;

enum class RegistryRoot { current_user = 0, local_machine = 1, classes_root = 2 };

class Platform {
 public:
  virtual ~Platform() = default;

  // COM runtime (per thread) and automation.
  virtual void co_initialize() = 0;
  virtual void co_uninitialize() = 0;
  virtual int pump_waiting_messages() = 0;
  // The running or new automation object of a ProgID; an opaque token on success.
  virtual std::uintptr_t dispatch(const std::string& prog_id) = 0;
  virtual std::uintptr_t get_active_object(const std::string& prog_id) = 0;
  // The object model a view window exposes (AccessibleObjectFromWindow with OBJID_NATIVEOM).
  virtual std::uintptr_t accessible_object(WindowHandle window) = 0;

  // Windows.
  virtual std::vector<WindowHandle> top_level_windows() = 0;
  virtual std::vector<WindowHandle> child_windows(WindowHandle parent) = 0;
  virtual WindowHandle foreground_window() = 0;
  virtual bool is_window(WindowHandle window) = 0;
  virtual bool is_window_visible(WindowHandle window) = 0;
  virtual std::string window_text(WindowHandle window) = 0;
  virtual std::string class_name(WindowHandle window) = 0;
  virtual std::uint32_t window_process_id(WindowHandle window) = 0;
  virtual bool is_hung_app_window(WindowHandle window) = 0;
  // WM_NULL with SMTO_ABORTIFHUNG: whether it answered in time; nothing when the probe failed.
  virtual std::optional<bool> answers_within(WindowHandle window, int milliseconds) = 0;

  // Processes.
  virtual std::uint32_t current_process_id() = 0;
  // The full image path of a process; empty when it cannot be opened or read.
  virtual std::string process_image_path(std::uint32_t pid) = 0;

  // Registry.
  virtual std::uintptr_t open_key(RegistryRoot root, const std::string& path) = 0;
  virtual std::string query_value(std::uintptr_t key, const std::string& name) = 0;
  virtual void close_key(std::uintptr_t key) = 0;

  virtual int last_error() = 0;
  virtual void open_with_default_app(const std::filesystem::path& path) = 0;
};

}  // namespace mwk::office
