/*
 * Runs system-wide hotkeys on a thread of their own. start() stores the bindings, opens a wake
 * pipe and launches run(), then waits until run() sets ready_ or the timeout passes. run() opens a
 * private X connection and grabs each combination once per Caps/Num Lock variant while trapping
 * errors. Bindings refused with BadAccess move to XInput2 raw key events when they have a
 * fallback. run() then publishes every state and polls the X socket and the pipe until stop()
 * writes to the pipe. results_, ready_, finished_ and unavailable_reason_ are shared between the
 * two threads and guarded by mutex_.
 */
#include "shell/linux/hotkeys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "foundation/log.h"
#include "foundation/threads.h"

namespace mwk::shell {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.hotkeys"); }

// Xlib reports errors through one process-wide handler. The hotkey thread traps the errors of its
// own connection while it grabs; every other error goes to whichever handler was there before
// (the window toolkit's, or Xlib's default).
struct ErrorTrap {
  Display* display = nullptr;
  int error_code = 0;
};
// Per thread, so a trap set by the hotkey thread never catches errors from another thread. It is
// set only around a batch of requests that ends in XSync, so the errors of that batch arrive while
// it is set.
thread_local ErrorTrap* active_trap = nullptr;
// Saved once, when the handler is first installed; every error not caught by a trap is passed to
// it.
XErrorHandler previous_handler = nullptr;
std::once_flag handler_installed;

// Keeps only the first error code of a batch. A trapped error is swallowed here rather than passed
// on to the previous handler.
int trap_errors(Display* display, XErrorEvent* event) {
  if (active_trap && active_trap->display == display) {
    if (!active_trap->error_code) active_trap->error_code = event->error_code;
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

// The modifier bit that holds a key (Alt, Super and NumLock move between Mod1..Mod5 with the
// keyboard map); 0 when no modifier holds it.
unsigned modifier_mask_of(Display* display, KeySym keysym) {
  KeyCode code = XKeysymToKeycode(display, keysym);
  if (!code) return 0;
  unsigned mask = 0;
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[modifier * map->max_keypermod + k] == code) mask |= 1u << modifier;
      }
    }
    XFreeModifiermap(map);
  }
  return mask;
}

// These are the defaults for the usual layout. run() keeps them for Alt and Super when the lookup
// finds nothing, but overwrites num_lock unconditionally, so 0 there means no NumLock modifier.
struct KeyboardMasks {
  unsigned alt = Mod1Mask, super = Mod4Mask, num_lock = Mod2Mask;
};

// For example, MOD_CONTROL|MOD_ALT (2|1) becomes ControlMask|masks.alt.
unsigned x_modifiers(unsigned flags, const KeyboardMasks& masks) {
  unsigned x = 0;
  if (flags & MOD_CONTROL) x |= ControlMask;
  if (flags & MOD_SHIFT) x |= ShiftMask;
  if (flags & MOD_ALT) x |= masks.alt;
  if (flags & MOD_WIN) x |= masks.super;
  return x;
}

// A binding as the key loop sees it.
struct Watched {
  const HotkeyBinding* binding = nullptr;
  KeyCode keycode = 0;
  unsigned mask = 0;
  HotkeyState state = HotkeyState::busy;
};

// Copies the callback and name so the new thread does not refer to the binding. Each press gets
// its own daemon thread, and its exceptions are logged, never propagated.
void run_callback(const HotkeyBinding& binding) {
  auto callback = binding.callback;
  auto name = binding.display_name;
  if (!callback) return;
  start_daemon_thread("hotkey-cb", [callback, name] {
    try {
      callback();
    } catch (const std::exception& e) {
      logger()->warn("热键 {} 的处理出错：{}", name, e.what());
    } catch (...) {
      logger()->warn("热键 {} 的处理出错", name);
    }
  });
}

}  // namespace

const char* to_string(HotkeyState state) {
  switch (state) {
    case HotkeyState::busy: return "busy";
    case HotkeyState::registered: return "registered";
    case HotkeyState::fallback: return "fallback";
    case HotkeyState::failed: return "failed";
  }
  // Reached only for values outside the enumerators.
  return "failed";
}

HotkeyManager::HotkeyManager(std::string display, std::string no_display_reason)
    : display_(std::move(display)), no_display_reason_(std::move(no_display_reason)) {}

HotkeyManager::~HotkeyManager() { stop(); }

// A second call returns the stored results even while the first registration is still running. If
// the wait times out, the thread is not cancelled: entries may still read busy, and results()
// shows them once run() publishes.
HotkeyResults HotkeyManager::start(std::vector<HotkeyBinding> bindings, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (started_) return results_;
  started_ = true;
  bindings_ = std::move(bindings);
  for (const auto& binding : bindings_) results_[binding.display_name] = HotkeyState::busy;
  // No thread is started here, so stop() later returns at once because thread_ is not joinable.
  if (display_.empty()) {
    unavailable_reason_ = no_display_reason_.empty() ? "没有 X11 显示，不能注册全局热键" : no_display_reason_;
    for (auto& [name, state] : results_) state = HotkeyState::failed;
    logger()->warn("全局热键不可用：{}", unavailable_reason_);
    ready_ = finished_ = true;
    return results_;
  }
  // The pipe is non-blocking so the write in stop() can never block.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    for (auto& [name, state] : results_) state = HotkeyState::failed;
    unavailable_reason_ = "热键线程没能启动";
    ready_ = finished_ = true;
    return results_;
  }
  thread_ = start_thread("hotkeys", [this] { run(); });
  // While waiting, the lock is released, which lets run() take mutex_ to publish its states.
  if (!changed_.wait_for(lock, timeout, [this] { return ready_; })) {
    logger()->warn("热键线程 {:.0f} 秒内没准备好", std::chrono::duration<double>(timeout).count());
  }
  return results_;
}

void HotkeyManager::stop(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    // Returns early when no thread was started or it was already joined or detached, so the
    // destructor's call after an explicit stop() does nothing.
    if (!thread_.joinable()) return;
    if (wake_pipe_[1] >= 0) {
      char byte = 'q';
      // The byte's value does not matter. The pipe is never read: any readability on it ends the
      // key loop.
      [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
    }
    if (!changed_.wait_for(lock, timeout, [this] { return finished_; })) {
      logger()->warn("热键线程 {:.0f} 秒内没有结束", std::chrono::duration<double>(timeout).count());
      thread_.detach();
      return;
    }
  }
  // Joining happens outside the lock; finished_ is already set, so the thread only has to return.
  thread_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

HotkeyResults HotkeyManager::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::vector<std::string> HotkeyManager::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& binding : bindings_) names.push_back(binding.display_name);
  return names;
}

std::string HotkeyManager::unavailable_reason() const {
  std::lock_guard lock(mutex_);
  return unavailable_reason_;
}

void HotkeyManager::run() {
  // Turns every state still busy into failed, and replaces the reason only when a non-empty one is
  // given. It sets both flags so that waiters in start() and stop() wake.
  auto finish = [this](const std::string& reason) {
    std::lock_guard lock(mutex_);
    for (auto& [name, state] : results_) {
      if (state == HotkeyState::busy) state = HotkeyState::failed;
    }
    if (!reason.empty()) unavailable_reason_ = reason;
    ready_ = finished_ = true;
    changed_.notify_all();
  };

  Display* display = XOpenDisplay(display_.c_str());
  if (!display) {
    logger()->warn("全局热键不可用：连不上 X 显示 {}", display_);
    finish("连不上 X 显示 " + display_);
    return;
  }
  // The handler is installed once per process and never removed.
  std::call_once(handler_installed, [] { previous_handler = XSetErrorHandler(trap_errors); });
  Window root = DefaultRootWindow(display);

  // The server then sends one press and one release for a held key, not a release-press pair
  // per repeat; where it cannot, repeats are told apart by their timestamps below.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);

  KeyboardMasks masks;
  if (unsigned m = modifier_mask_of(display, XK_Alt_L)) masks.alt = m;
  if (unsigned m = modifier_mask_of(display, XK_Super_L)) masks.super = m;
  masks.num_lock = modifier_mask_of(display, XK_Num_Lock);
  // A hotkey must fire with Caps Lock or Num Lock on: grab each combination with them too.
  std::vector<unsigned> lock_variants = {0, LockMask};
  // With NumLock on Mod2 this gives {0, Lock, Mod2, Mod2|Lock}, four grabs per binding; without
  // NumLock it gives two. The same bits are stripped from event states before they are compared.
  if (masks.num_lock) lock_variants.insert(lock_variants.end(), {masks.num_lock, masks.num_lock | LockMask});
  const unsigned ignored = LockMask | masks.num_lock;

  std::vector<Watched> watched;
  for (const auto& binding : bindings_) {
    Watched w;
    w.binding = &binding;
    w.mask = x_modifiers(binding.modifiers, masks);
    KeySym keysym = XStringToKeysym(binding.key.c_str());
    // An unknown key name, or a keysym with no key on this keyboard, gives keycode 0. The binding
    // then fails without any request being sent.
    w.keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    if (!w.keycode) {
      w.state = HotkeyState::failed;
      logger()->warn("热键 {} 注册失败（错误 {}）", binding.display_name, static_cast<int>(BadValue));
      watched.push_back(w);
      continue;
    }
    ErrorTrap trap{display, 0};
    active_trap = &trap;
    for (unsigned variant : lock_variants) {
      XGrabKey(display, w.keycode, w.mask | variant, root, False, GrabModeAsync, GrabModeAsync);
    }
    // XSync makes the server answer every grab before the trap is cleared. If any variant failed,
    // all variants are ungrabbed, so a binding is never left half-grabbed.
    XSync(display, False);
    if (trap.error_code) {
      for (unsigned variant : lock_variants) XUngrabKey(display, w.keycode, w.mask | variant, root);
      XSync(display, False);
    }
    active_trap = nullptr;
    if (!trap.error_code) {
      w.state = HotkeyState::registered;
      logger()->info("全局热键 {} 已注册（XGrabKey）", binding.display_name);
    } else if (trap.error_code == BadAccess) {
      w.state = HotkeyState::busy;  // another client holds it
    } else {
      w.state = HotkeyState::failed;
      logger()->warn("热键 {} 注册失败（错误 {}）", binding.display_name, trap.error_code);
    }
    watched.push_back(w);
  }

  // Combinations held by another client: watched through raw key events instead.
  int xi_opcode = 0, event_base = 0, error_base = 0;
  bool raw_events = false;
  bool any_busy = false;
  // Only the emptiness of fallback is checked here; its text is never parsed.
  for (const auto& w : watched) any_busy |= w.state == HotkeyState::busy && !w.binding->fallback.empty();
  if (any_busy && XQueryExtension(display, "XInputExtension", &xi_opcode, &event_base, &error_base)) {
    int major = 2, minor = 2;
    // Asks for 2.2 and accepts any server that reports 2.1 or later.
    if (XIQueryVersion(display, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 1))) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
      ErrorTrap trap{display, 0};
      active_trap = &trap;
      XISelectEvents(display, root, &mask, 1);
      XSync(display, False);
      active_trap = nullptr;
      raw_events = trap.error_code == 0;
      if (!raw_events) logger()->warn("旧方式注册热键失败（错误 {}）", trap.error_code);
    }
  }
  for (auto& w : watched) {
    if (w.state != HotkeyState::busy) continue;
    if (w.binding->fallback.empty()) {
      w.state = HotkeyState::failed;
      logger()->warn("热键 {} 已被其他程序占用，且旧方式也没注册上", w.binding->display_name);
    } else if (raw_events) {
      w.state = HotkeyState::fallback;
      logger()->warn("热键 {} 已被其他程序占用，退回旧方式（长时间后台可能失效）", w.binding->display_name);
    } else {
      w.state = HotkeyState::failed;
      logger()->warn("热键 {} 已被其他程序占用，且旧方式也没注册上", w.binding->display_name);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Published once. start() may already have returned after its timeout; later results() calls
    // see these states.
    for (const auto& w : watched) results_[w.binding->display_name] = w.state;
    ready_ = true;
    changed_.notify_all();
  }

  // Which keycodes are modifiers, for the raw events (they carry no modifier state of their own).
  std::map<KeyCode, unsigned> modifier_keys;
  if (raw_events) {
    if (XModifierKeymap* map = XGetModifierMapping(display)) {
      for (int modifier = 0; modifier < 8; ++modifier) {
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (KeyCode code = map->modifiermap[modifier * map->max_keypermod + k]) modifier_keys[code] |= 1u << modifier;
        }
      }
      XFreeModifiermap(map);
    }
  }
  std::set<KeyCode> raw_down;
  std::set<KeyCode> grabbed_down;
  std::map<KeyCode, Time> last_release;

  bool running = true;
  // Events already buffered by Xlib are drained before polling, because poll only sees data still
  // on the socket and would otherwise wait on events that are already queued.
  while (running) {
    while (running && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress || event.type == KeyRelease) {
        auto code = static_cast<KeyCode>(event.xkey.keycode);
        if (event.type == KeyRelease) {
          grabbed_down.erase(code);
          last_release[code] = event.xkey.time;
          continue;
        }
        // A held key: a press while it is down, or right after a release stamped with the same time.
        bool repeat = grabbed_down.count(code) || (last_release.count(code) && last_release[code] == event.xkey.time);
        grabbed_down.insert(code);
        if (repeat) continue;
        for (const auto& w : watched) {
          // Extra modifiers prevent a match: with a Ctrl+L binding, Ctrl+Shift+L has mask
          // Control|Shift and does not fire.
          if (w.state == HotkeyState::registered && w.keycode == code && (event.xkey.state & ~ignored) == w.mask) {
            run_callback(*w.binding);
          }
        }
      } else if (raw_events && event.type == GenericEvent && event.xcookie.extension == xi_opcode &&
                 XGetEventData(display, &event.xcookie)) {
        auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
        auto code = static_cast<KeyCode>(raw->detail);
        if (event.xcookie.evtype == XI_RawKeyRelease) {
          raw_down.erase(code);
        } else if (event.xcookie.evtype == XI_RawKeyPress) {
          bool repeat = (raw->flags & XIKeyRepeat) || raw_down.count(code);
          raw_down.insert(code);
          if (!repeat) {
            unsigned held = 0;
            for (KeyCode down : raw_down) {
              if (auto it = modifier_keys.find(down); it != modifier_keys.end()) held |= it->second;
            }
            for (const auto& w : watched) {
              if (w.state == HotkeyState::fallback && w.keycode == code && (held & ~ignored) == w.mask) {
                run_callback(*w.binding);
              }
            }
          }
        }
        XFreeEventData(display, &event.xcookie);
      }
    }
    if (!running) break;
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Waits with no timeout. EINTR simply goes round the loop again, while any other error ends
    // the loop.
    int n = ::poll(waits, 2, -1);
    if (n < 0 && errno != EINTR) break;
    if (waits[1].revents) running = false;
    if (waits[0].revents & (POLLERR | POLLHUP)) {
      logger()->warn("热键线程和 X 显示的连接断了");
      break;
    }
  }

  // Only registered bindings hold grabs. Bindings whose grab failed were already ungrabbed, and
  // fallback bindings were never grabbed.
  for (const auto& w : watched) {
    if (w.state != HotkeyState::registered) continue;
    for (unsigned variant : lock_variants) XUngrabKey(display, w.keycode, w.mask | variant, root);
  }
  XCloseDisplay(display);
  // An empty reason keeps any reason set earlier; every state was already settled before
  // publishing.
  finish("");
}

}  // namespace mwk::shell
