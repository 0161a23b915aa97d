/*
 * An X11 backend that lists top-level windows front first, with class, process, geometry and
 * flags, and captures a window's content through Composite even when it is covered, or a rectangle
 * of the screen. Each X11WindowSystem owns one Connection, which connection() opens lazily and
 * reopens after the server is lost; every public method holds mutex_. Process-wide handlers count
 * X errors per display, and calls compare the count before and after an XSync (clean_since).
 * Pixels are read through MIT-SHM when it works, otherwise with XGetImage, and are always
 * converted to BGRX.
 */
#include "mirror/linux/x11_window_system.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk::mirror {
namespace {

auto logger() { return log::get("mwk.mirror"); }

// Windows vanish between two requests; their errors must not end the process (Xlib's default
// handler exits). Errors on our own connections are counted here, others go to the handler
// that was installed before (the desktop window's toolkit).
std::mutex error_lock;
// A display's presence in this map marks the connection as ours; its value counts the errors seen
// on it.
std::map<Display*, int> error_counts;
XErrorHandler previous_handler = nullptr;

// Errors on our displays are counted and swallowed; errors on any other display are forwarded to
// the previous handler.
int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(error_lock);
    auto it = error_counts.find(display);
    if (it != error_counts.end()) {
      ++it->second;
      return 0;
    }
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

// A lost server must not end the process either: on our connections the fatal-error report
// returns instead of exiting, the connection is marked lost and reopened on the next call.
XIOErrorHandler previous_io_handler = nullptr;

// Returning on our display leads Xlib to call the exit handler set with XSetIOErrorExitHandler, so
// on_io_exit records the loss.
int on_io_error(Display* display) {
  {
    std::lock_guard lock(error_lock);
    if (error_counts.count(display)) return 0;
  }
  return previous_io_handler ? previous_io_handler(display) : 0;
}

// lost points at the Connection's own lost flag.
void on_io_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// The handlers are installed once per process, and the previous ones are saved so other displays
// keep their behaviour.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

// The iconic value of the first field of WM_STATE.
constexpr long ICONIC_STATE = 3;

}  // namespace

// Holds one open display together with its root, screen size, interned atoms, the set of
// redirected frames and the shared-memory segment. The destructor releases the segment before
// closing the display, then forgets the display's error count.
struct X11WindowSystem::Connection {
  Display* display = nullptr;
  Window root = 0;
  int screen_width = 0;
  int screen_height = 0;
  bool lost = false;
  std::set<Window> redirected;
  // Pictures come through shared memory when the server offers it (a local server does): a
  // large window's pixels then need no trip through the socket.
  bool shm_usable = false;
  XShmSegmentInfo shm{};
  std::size_t shm_size = 0;
  Atom client_list_stacking, net_wm_name, utf8_string, net_wm_pid, net_wm_state, net_wm_state_hidden,
      net_wm_state_skip_taskbar, net_wm_window_type, type_normal, type_dialog, wm_state;

  ~Connection() {
    if (!display) return;
    release_shm();
    XCloseDisplay(display);
    std::lock_guard lock(error_lock);
    error_counts.erase(display);
  }

  int errors() {
    std::lock_guard lock(error_lock);
    // operator[] inserts a zero count if the display is missing.
    return error_counts[display];
  }
  // Whether the requests since `before` went through without an error.
  bool clean_since(int before) {
    // XSync makes the server answer every earlier request, so their errors are counted before the
    // comparison.
    XSync(display, False);
    return errors() == before && !lost;
  }

  std::vector<unsigned char> property(Window window, Atom name, Atom type, int* format_out = nullptr,
                                      unsigned long* count_out = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    // The length is in 32-bit units, so up to 65536 units are read. A missing property gives an
    // empty result.
    if (XGetWindowProperty(display, window, name, 0, 65536, False, type, &actual, &format, &count, &rest, &data) !=
            Success ||
        actual == None) {
      if (data) XFree(data);
      return out;
    }
    // Xlib returns format-32 data as an array of long. On a 64-bit build, count 3 is therefore 24
    // bytes.
    std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (data) {
      out.assign(data, data + count * unit);
      XFree(data);
    }
    if (format_out) *format_out = format;
    if (count_out) *count_out = count;
    return out;
  }

  // Only format-32 properties give values; any other format gives an empty list.
  std::vector<long> longs(Window window, Atom name, Atom type) {
    int format = 0;
    unsigned long count = 0;
    auto bytes = property(window, name, type, &format, &count);
    std::vector<long> out;
    if (format != 32) return out;
    out.resize(count);
    std::memcpy(out.data(), bytes.data(), count * sizeof(long));
    return out;
  }

  // Titles go into JSON replies: bytes that are not UTF-8 become U+FFFD.
  static std::string valid_text(const std::string& bytes) {
    // Serialising with error_handler_t::replace turns invalid bytes into U+FFFD; parsing the
    // result back yields the cleaned string.
    return nlohmann::json::parse(nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
  }

  std::string title(Window window) { return valid_text(raw_title(window)); }

  // _NET_WM_NAME (UTF-8) is preferred. Otherwise WM_NAME is converted to UTF-8, with its raw bytes
  // as the fallback.
  std::string raw_title(Window window) {
    auto utf8 = property(window, net_wm_name, utf8_string);
    if (!utf8.empty()) return std::string(utf8.begin(), utf8.end());
    XTextProperty text{};
    if (!XGetWMName(display, window, &text) || !text.value) return "";
    std::string out;
    char** list = nullptr;
    int n = 0;
    // The conversion returns a negative value on failure, and zero or the count of unconvertible
    // characters otherwise.
    if (Xutf8TextPropertyToTextList(display, &text, &list, &n) >= Success && list && n > 0) {
      out = list[0];
    } else {
      out.assign(reinterpret_cast<char*>(text.value), text.nitems);
    }
    if (list) XFreeStringList(list);
    XFree(text.value);
    return out;
  }

  std::string window_class(Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return "";
    // For example, res_name "Foo" and res_class "Bar" give "foo bar"; a window with no class hint
    // gives "".
    std::string out = to_lower(hint.res_name ? hint.res_name : "") + " " + to_lower(hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }

  // The lowercased file name of the process's executable. It is empty when there is no pid, when
  // the pid is ≤ 0, or when /proc/<pid>/exe cannot be read.
  std::string process(Window window) {
    auto pid = longs(window, net_wm_pid, XA_CARDINAL);
    if (pid.empty() || pid[0] <= 0) return "";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid[0]) + "/exe", ec);
    return ec ? "" : to_lower(exe.filename().string());
  }

  bool has_atom(const std::vector<long>& list, Atom atom) {
    return std::find(list.begin(), list.end(), static_cast<long>(atom)) != list.end();
  }

  bool minimized(Window window) {
    // Either the EWMH hidden state or the ICCCM iconic state counts as minimized.
    if (has_atom(longs(window, net_wm_state, XA_ATOM), net_wm_state_hidden)) return true;
    auto state = longs(window, wm_state, wm_state);
    return !state.empty() && state[0] == ICONIC_STATE;
  }

  // The top-level ancestor (the window manager's frame, or the window itself).
  Window frame_of(Window window) {
    // The walk goes up until the parent is the root. It gives 0 if a query fails or if no top is
    // reached within 64 levels.
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, current, &root_return, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root_return || parent == 0) return current;
      current = parent;
    }
    return 0;
  }

  // The application's window inside a top-level window without a window manager's list: the
  // window itself when it carries WM_STATE or a class, else the first descendant with WM_STATE.
  Window client_of(Window top) {
    // Only WM_STATE is checked. The search is breadth-first over at most 256 queued windows.
    if (!longs(top, wm_state, wm_state).empty()) return top;
    std::vector<Window> pending = {top};
    for (std::size_t i = 0; i < pending.size() && i < 256; ++i) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, pending[i], &root_return, &parent, &children, &n)) continue;
      for (unsigned int c = 0; c < n; ++c) {
        if (!longs(children[c], wm_state, wm_state).empty()) {
          Window found = children[c];
          XFree(children);
          return found;
        }
        pending.push_back(children[c]);
      }
      if (children) XFree(children);
    }
    return top;
  }

  std::vector<Window> stacking_front_first() {
    int format = 0;
    unsigned long count = 0;
    // The list is read in the window manager's bottom-to-top stacking order and then reversed.
    auto bytes = property(root, client_list_stacking, XA_WINDOW, &format, &count);
    std::vector<Window> out;
    if (format == 32 && count > 0) {
      std::vector<long> ids(count);
      std::memcpy(ids.data(), bytes.data(), count * sizeof(long));
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) out.push_back(static_cast<Window>(*it));
      return out;
    }
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &n)) return out;
    // Without that list, the root's children (also bottom to top) are walked from the end.
    // Input-only windows are skipped, and override-redirect windows are kept as they are.
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.c_class == InputOnly) continue;
      out.push_back(attributes.override_redirect ? children[i] : client_of(children[i]));
    }
    if (children) XFree(children);
    return out;
  }

  std::optional<WindowState> state_of(Window window, XWindowAttributes* attributes_out = nullptr) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The position is the window's origin in root coordinates; the size comes from its attributes.
    if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
    WindowState state;
    state.left = x;
    state.top = y;
    state.width = attributes.width;
    state.height = attributes.height;
    state.minimized = minimized(window);
    state.title = title(window);
    if (attributes_out) *attributes_out = attributes;
    return state;
  }

  bool tool_window(Window window, const XWindowAttributes& attributes) {
    if (attributes.override_redirect) return true;
    auto types = longs(window, net_wm_window_type, XA_ATOM);
    // A window is a tool if it is override-redirect, if it declares types that include neither
    // normal nor dialog, or if it asks to skip the taskbar.
    if (!types.empty() && !has_atom(types, type_normal) && !has_atom(types, type_dialog)) return true;
    return has_atom(longs(window, net_wm_state, XA_ATOM), net_wm_state_skip_taskbar);
  }

  // The image's pixels as BGRX. Images of pixmaps carry no colour masks: those of the
  // window's visual apply.
  static cv::Mat to_bgrx(XImage* image, const Visual* visual) {
    if (!image->red_mask && !image->green_mask && !image->blue_mask && visual) {
      image->red_mask = visual->red_mask;
      image->green_mask = visual->green_mask;
      image->blue_mask = visual->blue_mask;
    }
    cv::Mat out(image->height, image->width, CV_8UC4);
    // 32-bit little-endian pixels with 8-8-8 masks are copied row by row; any other layout is
    // unpacked pixel by pixel.
    bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                  image->green_mask == 0xff00 && image->blue_mask == 0xff;
    for (int y = 0; y < image->height; ++y) {
      auto* row = out.ptr<unsigned char>(y);
      if (direct) {
        std::memcpy(row, image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                    static_cast<std::size_t>(image->width) * 4);
        continue;
      }
      for (int x = 0; x < image->width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        auto channel = [pixel](unsigned long mask) -> unsigned char {
          if (!mask) return 0;
          int shift = __builtin_ctzl(mask);
          unsigned long value = (pixel & mask) >> shift, top = mask >> shift;
          // Each field is scaled to 0..255. For example, with a 5-6-5 layout the green mask 0x7e0
          // gives shift 5 and top 63, so a value of 32 becomes 32 × 255 / 63 = 129.
          return static_cast<unsigned char>(value * 255 / top);
        };
        row[4 * x] = channel(image->blue_mask);
        row[4 * x + 1] = channel(image->green_mask);
        row[4 * x + 2] = channel(image->red_mask);
        // Alpha is set opaque here; the direct copy above keeps the image's fourth byte as it is.
        row[4 * x + 3] = 255;
      }
    }
    return out;
  }

  void release_shm() {
    if (!shm_size) return;
    // The server detaches and syncs before shmdt, so it has let go of the segment before this
    // process unmaps it.
    XShmDetach(display, &shm);
    XSync(display, False);
    shmdt(shm.shmaddr);
    shm = {};
    shm_size = 0;
  }

  // A shared segment of at least `size` bytes, attached to the server; false when none can be.
  bool ensure_shm(std::size_t size) {
    // The segment only grows; any request that fits reuses it.
    if (shm_size >= size) return true;
    release_shm();
    // A failure here (a remote server) lasts: plain requests from now on.
    shm_usable = false;
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);  // freed once both sides have detached
    if (address == reinterpret_cast<void*>(-1)) return false;
    shm.shmid = id;
    shm.shmaddr = static_cast<char*>(address);
    shm.readOnly = False;
    int before = errors();
    if (!XShmAttach(display, &shm) || !clean_since(before)) {
      shmdt(address);
      shm = {};
      return false;
    }
    shm_size = size;
    shm_usable = true;
    return true;
  }

  cv::Mat read_image_shm(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height) {
    // Four bytes per pixel are reserved. The bytes_per_line check below rejects a layout that
    // would need more.
    if (!ensure_shm(static_cast<std::size_t>(width) * height * 4)) return {};
    XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, shm.shmaddr, &shm,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (!image) return {};
    cv::Mat out;
    int before = errors();
    if (static_cast<std::size_t>(image->bytes_per_line) * height <= shm_size &&
        XShmGetImage(display, drawable, image, x, y, AllPlanes) && clean_since(before)) {
      out = to_bgrx(image, visual);
    }
    image->data = nullptr;  // the segment is ours, not the image's
    XDestroyImage(image);
    return out;
  }

  cv::Mat read_image(Drawable drawable, Visual* visual, int depth, int x, int y, int width, int height) {
    // An empty shared-memory result falls back to XGetImage within the same call.
    if (shm_usable) {
      cv::Mat out = read_image_shm(drawable, visual, depth, x, y, width, height);
      if (!out.empty()) return out;
    }
    int before = errors();
    XImage* image = XGetImage(display, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (!image || !clean_since(before)) {
      if (image) XDestroyImage(image);
      return {};
    }
    cv::Mat out = to_bgrx(image, visual);
    XDestroyImage(image);
    return out;
  }
};

X11WindowSystem::X11WindowSystem(std::string display, bool wayland_session)
    : display_(std::move(display)), wayland_session_(wayland_session) {}

X11WindowSystem::~X11WindowSystem() = default;

X11WindowSystem::Connection* X11WindowSystem::connection() {
  // While opening fails, every call tries again and sets reason_. On an early return, fresh is
  // destroyed, which closes the display.
  if (connection_ && !connection_->lost) return connection_.get();
  connection_.reset();
  if (display_.empty()) {
    reason_ = wayland_session_ ? "这是 Wayland 桌面且没有 X11（XWayland）显示，看不到 WPS 文字的窗口画面，平板同屏用不了。可以在登录界面改用 Xorg 会话。"
                               : "没有图形显示（DISPLAY 没有设置），看不到 WPS 文字的窗口画面，平板同屏用不了。";
    return nullptr;
  }
  install_error_handler();
  Display* display = XOpenDisplay(display_.c_str());
  if (!display) {
    reason_ = "连不上 X 显示 " + display_ + "，看不到 WPS 文字的窗口画面，平板同屏用不了。";
    return nullptr;
  }
  auto fresh = std::make_unique<Connection>();
  fresh->display = display;
  {
    std::lock_guard lock(error_lock);
    // The display is registered before any request, so its errors are counted from the start.
    error_counts[display] = 0;
  }
  XSetIOErrorExitHandler(display, on_io_exit, &fresh->lost);
  // minor starts at 2, so the query sends client version 0.2, which XCompositeNameWindowPixmap
  // needs.
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  if (!XCompositeQueryExtension(display, &event_base, &error_base) || !XCompositeQueryVersion(display, &major, &minor) ||
      (major == 0 && minor < 2)) {
    reason_ = "X 服务器没有 Composite 扩展，被挡住的 WPS 文字窗口抓不到画面，平板同屏用不了。";
    return nullptr;
  }
  fresh->shm_usable = XShmQueryExtension(display);
  fresh->root = DefaultRootWindow(display);
  fresh->screen_width = DisplayWidth(display, DefaultScreen(display));
  fresh->screen_height = DisplayHeight(display, DefaultScreen(display));
  // With only_if_exists False the atoms are created if missing, so every one is valid.
  auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  fresh->client_list_stacking = atom("_NET_CLIENT_LIST_STACKING");
  fresh->net_wm_name = atom("_NET_WM_NAME");
  fresh->utf8_string = atom("UTF8_STRING");
  fresh->net_wm_pid = atom("_NET_WM_PID");
  fresh->net_wm_state = atom("_NET_WM_STATE");
  fresh->net_wm_state_hidden = atom("_NET_WM_STATE_HIDDEN");
  fresh->net_wm_state_skip_taskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
  fresh->net_wm_window_type = atom("_NET_WM_WINDOW_TYPE");
  fresh->type_normal = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  fresh->type_dialog = atom("_NET_WM_WINDOW_TYPE_DIALOG");
  fresh->wm_state = atom("WM_STATE");
  reason_.clear();
  connection_ = std::move(fresh);
  return connection_.get();
}

std::string X11WindowSystem::unavailable_reason() {
  std::lock_guard lock(mutex_);
  // Calling connection() refreshes reason_ before it is read.
  connection();
  return reason_;
}

std::vector<TopWindow> X11WindowSystem::top_level_windows(const std::function<bool(const TopWindow&)>& worth_detail) {
  std::lock_guard lock(mutex_);
  std::vector<TopWindow> out;
  Connection* c = connection();
  if (!c) return out;
  for (Window window : c->stacking_front_first()) {
    TopWindow top;
    top.id = window;
    top.window_class = c->window_class(window);
    top.process = c->process(window);
    // A window rejected by worth_detail is returned with only its id, class and process. The
    // others also get geometry, visibility (a minimized window counts as visible) and the tool
    // flag.
    if (worth_detail && !worth_detail(top)) {
      out.push_back(std::move(top));
      continue;
    }
    XWindowAttributes attributes{};
    auto state = c->state_of(window, &attributes);
    if (!state) continue;  // gone meanwhile
    top.state = *state;
    top.visible = attributes.map_state == IsViewable || state->minimized;
    top.tool = c->tool_window(window, attributes);
    out.push_back(std::move(top));
  }
  // A connection lost during the listing is dropped, so the next call reconnects.
  if (c->lost) connection_.reset();
  return out;
}

std::optional<WindowState> X11WindowSystem::window_state(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* c = connection();
  if (!c) return std::nullopt;
  int before = c->errors();
  auto state = c->state_of(static_cast<Window>(window));
  // Any X error raised while reading the state turns the result into nullopt.
  if (!c->clean_since(before)) return std::nullopt;
  return state;
}

cv::Mat X11WindowSystem::capture_window(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* c = connection();
  if (!c) return {};
  auto client = static_cast<Window>(window);
  int before = c->errors();
  // The picture is taken from the frame, cut at the client's offset inside it. An unmapped or
  // zero-size client gives an empty image.
  Window frame = c->frame_of(client);
  XWindowAttributes attributes{};
  int x = 0, y = 0;
  Window child = 0;
  if (!frame || !XGetWindowAttributes(c->display, client, &attributes) ||
      !XTranslateCoordinates(c->display, client, frame, 0, 0, &x, &y, &child) || !c->clean_since(before)) {
    return {};
  }
  if (attributes.map_state != IsViewable || attributes.width <= 0 || attributes.height <= 0) return {};
  // Once redirected, the server keeps the window's whole content off screen; it stays so for
  // the connection's life, so later frames of a covered window are complete.
  if (c->redirected.insert(frame).second) {
    // Past 512 entries the record is reset to just this frame, so earlier frames are redirected
    // again on their next capture.
    if (c->redirected.size() > 512) c->redirected = {frame};
    XCompositeRedirectWindow(c->display, frame, CompositeRedirectAutomatic);
  }
  before = c->errors();
  Pixmap pixmap = XCompositeNameWindowPixmap(c->display, frame);
  if (!c->clean_since(before)) {
    logger()->debug("Composite 取窗口画面失败");
    return {};
  }
  // The pixmap is the frame's, in the frame's visual and depth.
  XWindowAttributes frame_attributes = attributes;
  // The pixmap has the frame's visual and depth, so the frame's attributes are read when the frame
  // differs from the client.
  if (frame != client) XGetWindowAttributes(c->display, frame, &frame_attributes);
  cv::Mat image = c->read_image(pixmap, frame_attributes.visual, frame_attributes.depth, x, y, attributes.width,
                                attributes.height);
  XFreePixmap(c->display, pixmap);
  // The sync makes the server process the pixmap free before the call returns.
  XSync(c->display, False);
  return image;
}

cv::Mat X11WindowSystem::capture_screen(int left, int top, int width, int height) {
  std::lock_guard lock(mutex_);
  Connection* c = connection();
  if (!c || width <= 0 || height <= 0) return {};
  int x0 = std::max(left, 0), y0 = std::max(top, 0);
  // The rectangle is clipped to the screen and pasted into an opaque black image of the requested
  // size. For example, left −100 and width 500 on a 1920-wide screen reads x 0 to 400 and places
  // it at column 100.
  int x1 = std::min(left + width, c->screen_width), y1 = std::min(top + height, c->screen_height);
  if (x1 <= x0 || y1 <= y0) return {};
  int screen = DefaultScreen(c->display);
  cv::Mat part = c->read_image(c->root, DefaultVisual(c->display, screen), DefaultDepth(c->display, screen), x0, y0,
                               x1 - x0, y1 - y0);
  if (part.empty()) return {};
  cv::Mat out(height, width, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  part.copyTo(out(cv::Rect(x0 - left, y0 - top, part.cols, part.rows)));
  return out;
}

}  // namespace mwk::mirror
