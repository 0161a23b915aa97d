/*
 * Answers Platform's foreground-window questions on Linux over an X11 connection through xcb.
 * X11Platform opens a Connection lazily, reopens it once xcb reports an error, and serialises
 * every window query with mutex_. Connection interns the needed atoms at connect time and reads
 * window properties as raw bytes or as one 32-bit value. Process image paths come from /proc and
 * need no connection.
 */
#include "office/linux/x11_platform.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace mwk::office {

struct X11Platform::Connection {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active_window = XCB_ATOM_NONE;
  xcb_atom_t wm_name = XCB_ATOM_NONE;
  xcb_atom_t wm_pid = XCB_ATOM_NONE;
  xcb_atom_t utf8_string = XCB_ATOM_NONE;

  ~Connection() {
    if (xcb) xcb_disconnect(xcb);
  }

  xcb_atom_t atom(const char* name) {
    // only_if_exists is 0, so the server creates a missing atom; a failed request gives
    // XCB_ATOM_NONE, which property treats as absent.
    auto reply = xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
  }

  // The property's bytes, or nothing when the window or property is missing.
  std::optional<std::string> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length is in 32-bit units, so at most 16384 bytes are read.
    auto cookie = xcb_get_property(xcb, 0, window, name, type, 0, 4096);
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_get_property_reply(xcb, cookie, &error);
    std::free(error);
    if (!reply) return std::nullopt;
    std::optional<std::string> value;
    if (reply->type != XCB_ATOM_NONE) {
      auto* data = static_cast<const char*>(xcb_get_property_value(reply));
      // Byte count is items times item size: one item of format 32 gives 4 bytes.
      value = std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply)) * (reply->format / 8));
    }
    std::free(reply);
    return value;
  }

  std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto bytes = property(window, name, type);
    if (!bytes || bytes->size() < 4) return std::nullopt;
    std::uint32_t value = 0;
    // Copies the first four bytes in host order, the layout xcb hands back for format-32 data.
    std::memcpy(&value, bytes->data(), 4);
    return value;
  }
};

X11Platform::X11Platform(std::string display) : display_(std::move(display)) {}
X11Platform::~X11Platform() = default;

X11Platform::Connection* X11Platform::connection() {
  // An empty display name means no connection is ever tried, so every query answers with empty or
  // zero values.
  if (display_.empty()) return nullptr;
  if (connection_ && !xcb_connection_has_error(connection_->xcb)) return connection_.get();
  // The old connection is dropped before reconnecting, so a failed attempt leaves none and the
  // next call tries again.
  connection_.reset();
  int screen_number = 0;
  auto fresh = std::make_unique<Connection>();
  fresh->xcb = xcb_connect(display_.c_str(), &screen_number);
  if (!fresh->xcb || xcb_connection_has_error(fresh->xcb)) return nullptr;
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(fresh->xcb));
  // Steps the root iterator to the screen xcb_connect chose; running out of screens gives no
  // connection.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return nullptr;
  fresh->root = screens.data->root;
  fresh->active_window = fresh->atom("_NET_ACTIVE_WINDOW");
  fresh->wm_name = fresh->atom("_NET_WM_NAME");
  fresh->wm_pid = fresh->atom("_NET_WM_PID");
  fresh->utf8_string = fresh->atom("UTF8_STRING");
  connection_ = std::move(fresh);
  return connection_.get();
}

WindowHandle X11Platform::foreground_window() {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (!c) return 0;
  return c->cardinal(c->root, c->active_window, XCB_ATOM_WINDOW).value_or(0);
}

bool X11Platform::is_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (!c || !window) return false;
  auto cookie = xcb_get_window_attributes(c->xcb, static_cast<xcb_window_t>(window));
  xcb_generic_error_t* error = nullptr;
  auto* reply = xcb_get_window_attributes_reply(c->xcb, cookie, &error);
  std::free(error);
  bool exists = reply != nullptr;
  std::free(reply);
  return exists;
}

std::string X11Platform::window_text(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (!c || !window) return "";
  auto xid = static_cast<xcb_window_t>(window);
  // _NET_WM_NAME in UTF-8 is preferred, and the legacy WM_NAME is used only when that property is
  // absent.
  if (auto title = c->property(xid, c->wm_name, c->utf8_string)) return *title;
  return c->property(xid, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
}

std::string X11Platform::class_name(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (!c || !window) return "";
  // WM_CLASS is "instance\0Class\0": the class is the second string.
  auto value = c->property(static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING).value_or("");
  auto cut = value.find('\0');
  if (cut == std::string::npos) return value;
  // "wps\0Wps\0" yields "Wps"; a value without a NUL is returned whole.
  return std::string(value.c_str() + cut + 1);
}

std::uint32_t X11Platform::window_process_id(WindowHandle window) {
  std::lock_guard lock(mutex_);
  auto* c = connection();
  if (!c || !window) return 0;
  return c->cardinal(static_cast<xcb_window_t>(window), c->wm_pid, XCB_ATOM_CARDINAL).value_or(0);
}

std::string X11Platform::process_image_path(std::uint32_t pid) {
  if (pid == 0) return "";
  std::error_code ec;
  // The /proc/<pid>/exe link names the running program; any error, such as a vanished process,
  // gives an empty path.
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

}  // namespace mwk::office
