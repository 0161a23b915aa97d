// The hotkey manager against a private X server, with key presses sent the way a keyboard does
// (XTest, through xdotool).
#include "shell/linux/hotkeys.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that gtest's own names would turn into.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <thread>

#include "tests/support/xvfb.h"

namespace mwk::shell {
namespace {

using namespace std::chrono_literals;

const char* const SNIP = "Ctrl+Alt+空格（截图识别）";
const char* const CLIPBOARD = "Ctrl+Alt+L（识别剪贴板）";

// The display numbers these tests may use.
testing::Xvfb start_x() { return testing::Xvfb(71, 80); }

void require_tool(const char* name) {
  ASSERT_FALSE(testing::command_output(std::string("command -v ") + name).empty())
      << name << " is missing: run scripts/setup.sh";
}

void keys(const testing::Xvfb& x, const std::string& args) {
  testing::command_output("DISPLAY=" + x.display() + " xdotool " + args + " 2>&1");
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Counters {
  std::atomic<int> snip{0}, clipboard{0};
  std::vector<HotkeyBinding> bindings() {
    return {{SNIP, MOD_CONTROL | MOD_ALT, "space", "ctrl+alt+space", [this] { ++snip; }},
            {CLIPBOARD, MOD_CONTROL | MOD_ALT, "l", "ctrl+alt+l", [this] { ++clipboard; }}};
  }
};

// Another program on the same desktop that holds Ctrl+Alt+Space.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~OtherClient() {
    if (display_) XCloseDisplay(display_);
  }
  // True when the grab succeeded (no BadAccess).
  bool grab(KeySym keysym, unsigned modifiers) {
    static int error_code;
    error_code = 0;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error_code = e->error_code;
      return 0;
    });
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), modifiers, DefaultRootWindow(display_), False, GrabModeAsync,
             GrabModeAsync);
    XSync(display_, False);
    XSetErrorHandler(previous);
    return error_code == 0;
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
};

TEST(HotkeyManager, RegistersBothAndFiresOncePerPressWhateverTheLockKeys) {
  require_tool("xdotool");
  auto x = start_x();
  Counters fired;
  HotkeyManager manager(x.display());
  auto results = manager.start(fired.bindings());
  EXPECT_EQ(results[SNIP], HotkeyState::registered);
  EXPECT_EQ(results[CLIPBOARD], HotkeyState::registered);

  keys(x, "key ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return fired.snip == 1; }));
  keys(x, "key ctrl+alt+l");
  EXPECT_TRUE(wait_for([&] { return fired.clipboard == 1; }));
  // Other combinations of the same keys are not ours.
  keys(x, "key ctrl+l alt+l ctrl+alt+shift+l space");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.clipboard, 1);
  EXPECT_EQ(fired.snip, 1);

  // With Caps Lock or Num Lock on, the same combination still fires.
  keys(x, "key Caps_Lock");
  keys(x, "key ctrl+alt+l");
  EXPECT_TRUE(wait_for([&] { return fired.clipboard == 2; }));
  keys(x, "key Caps_Lock Num_Lock");
  keys(x, "key ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return fired.snip == 2; }));
  keys(x, "key Num_Lock");

  // Held down well past the auto-repeat delay, it fires once.
  keys(x, "keydown ctrl+alt+space sleep 1.5 keyup ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return fired.snip == 3; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.snip, 3);

  // Later calls return the first call's results and register nothing new.
  Counters other;
  auto again = manager.start({{"Ctrl+Alt+K", MOD_CONTROL | MOD_ALT, "k", "", [&] { ++other.snip; }}});
  EXPECT_EQ(again, results);
  keys(x, "key ctrl+alt+k");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(other.snip, 0);

  // Stopping gives the combinations back to the desktop.
  manager.stop();
  OtherClient after(x.display());
  ASSERT_TRUE(after.display());
  EXPECT_TRUE(after.grab(XK_l, ControlMask | Mod1Mask));
  EXPECT_TRUE(after.grab(XK_space, ControlMask | Mod1Mask | LockMask));
}

// Ctrl+Alt+Space held by another program: watched without a grab (the other program still gets
// it too) while Ctrl+Alt+L is ours as usual.
TEST(HotkeyManager, ACombinationHeldElsewhereFallsBackAndTheOtherStaysRegistered) {
  require_tool("xdotool");
  auto x = start_x();
  OtherClient holder(x.display());
  ASSERT_TRUE(holder.display());
  ASSERT_TRUE(holder.grab(XK_space, ControlMask | Mod1Mask));

  Counters fired;
  HotkeyManager manager(x.display());
  auto results = manager.start(fired.bindings());
  EXPECT_EQ(results[SNIP], HotkeyState::fallback);
  EXPECT_EQ(results[CLIPBOARD], HotkeyState::registered);

  keys(x, "key ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return fired.snip == 1; }));
  keys(x, "key ctrl+alt+l");
  EXPECT_TRUE(wait_for([&] { return fired.clipboard == 1; }));
  keys(x, "keydown ctrl+alt+space sleep 1.5 keyup ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return fired.snip == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.snip, 2);
  keys(x, "key alt+space ctrl+space");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.snip, 2);

  // Without a fallback the combination is simply failed.
  HotkeyManager strict(x.display());
  auto strict_results = strict.start({{SNIP, MOD_CONTROL | MOD_ALT, "space", "", [] {}}});
  EXPECT_EQ(strict_results[SNIP], HotkeyState::failed);
}

TEST(HotkeyManager, WithoutAnXDisplayEveryBindingFailsWithTheReason) {
  Counters fired;
  HotkeyManager manager("", "Wayland 桌面不允许程序注册全局热键");
  auto results = manager.start(fired.bindings());
  EXPECT_EQ(results[SNIP], HotkeyState::failed);
  EXPECT_EQ(results[CLIPBOARD], HotkeyState::failed);
  EXPECT_EQ(manager.unavailable_reason(), "Wayland 桌面不允许程序注册全局热键");
  manager.stop();

  HotkeyManager unreachable(":79.9");
  EXPECT_EQ(unreachable.start(fired.bindings())[SNIP], HotkeyState::failed);
  EXPECT_NE(unreachable.unavailable_reason(), "");
}

// A callback that takes its time does not hold up the next press, and one that throws is logged.
TEST(HotkeyManager, CallbacksRunOnTheirOwnThreads) {
  require_tool("xdotool");
  auto x = start_x();
  std::atomic<int> started{0}, quick{0};
  HotkeyManager manager(x.display());
  manager.start({{SNIP, MOD_CONTROL | MOD_ALT, "space", "", [&] {
                    ++started;
                    std::this_thread::sleep_for(2s);
                    throw std::runtime_error("slow and failing");
                  }},
                 {CLIPBOARD, MOD_CONTROL | MOD_ALT, "l", "", [&] { ++quick; }}});
  keys(x, "key ctrl+alt+space");
  EXPECT_TRUE(wait_for([&] { return started == 1; }));
  keys(x, "key ctrl+alt+l");
  EXPECT_TRUE(wait_for([&] { return quick == 1; }, 1s));
}

}  // namespace
}  // namespace mwk::shell
