// What the two hotkeys do, with the snipper stood in for: one snip at a time, and each of its
// endings pushed to the page the right way.
#include "shell/desktop_hotkeys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.h"

namespace mwk::shell {
namespace {

using namespace std::chrono_literals;

// run_in_page may be called from the snip thread, so both lists are guarded by the mutex.
struct Page {
  std::mutex mutex;
  std::vector<std::string> scripts;
  std::vector<std::chrono::steady_clock::time_point> times;
  void run(const std::string& script) {
    std::lock_guard lock(mutex);
    scripts.push_back(script);
    times.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return scripts;
  }
};

TEST(DesktopHotkeys, EachSnipEndingReachesThePageAsItShould) {
  struct Case {
    int exit_code;
    std::vector<std::string> scripts;
  };
  const std::string busy = "window.showStatus && showStatus(\"err\", \"" + std::string(SNIP_CLIPBOARD_BUSY_TEXT) + "\")";
  const std::string no_start = "window.showStatus && showStatus(\"err\", \"" + std::string(SNIP_START_FAILED) + "\")";
  // Snipper exit 0 starts recognition, 2 shows nothing, 3 shows the busy message, and -1 (the
  // snipper could not start) shows the start-failure message.
  for (const auto& c : std::vector<Case>{{0, {AUTO_RECOGNIZE_SCRIPT}}, {2, {}}, {3, {busy}}, {-1, {no_start}}}) {
    SCOPED_TRACE(c.exit_code);
    Page page;
    std::chrono::steady_clock::time_point snipper_done;
    DesktopHotkeyOptions options;
    options.run_snipper = [&] {
      snipper_done = std::chrono::steady_clock::now();
      return c.exit_code;
    };
    options.run_in_page = [&page](const std::string& script) { page.run(script); };
    DesktopHotkeys hotkeys(options);
    // snip() returns true when a snip starts, and wait_idle returns true once it has finished
    // within the limit.
    ASSERT_TRUE(hotkeys.snip());
    ASSERT_TRUE(hotkeys.wait_idle(2s));
    EXPECT_EQ(page.seen(), c.scripts);
    if (c.exit_code == 0 && !page.times.empty()) {
      // The clipboard is given a moment to settle before it is read.
      EXPECT_GE(page.times[0] - snipper_done, 50ms);
    }
  }
}

// The snipper blocks until release is set, keeping the first snip open while the second press
// arrives.
TEST(DesktopHotkeys, ASecondPressWhileTheOverlayIsOpenIsIgnored) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  DesktopHotkeyOptions options;
  options.run_snipper = [&] {
    ++runs;
    while (!release) std::this_thread::sleep_for(5ms);
    return 2;
  };
  DesktopHotkeys hotkeys(options);
  EXPECT_TRUE(hotkeys.snip());
  // Refused while a snip is running, and the snipper is not run again.
  EXPECT_FALSE(hotkeys.snip());
  release = true;
  ASSERT_TRUE(hotkeys.wait_idle(2s));
  EXPECT_EQ(runs, 1);
  // Once it has ended, the next press opens a new one.
  EXPECT_TRUE(hotkeys.snip());
  ASSERT_TRUE(hotkeys.wait_idle(2s));
  EXPECT_EQ(runs, 2);
}

// The window is shown before the recognition script only when consent_wanted returns true.
TEST(DesktopHotkeys, RecognitionBringsTheWindowForwardOnlyWhenConsentIsStillToBeAsked) {
  for (bool wanted : {false, true}) {
    Page page;
    std::vector<std::string> order;
    DesktopHotkeyOptions options;
    options.consent_wanted = [wanted] { return wanted; };
    options.show_window = [&order] { order.push_back("show"); };
    options.run_in_page = [&order](const std::string& script) { order.push_back(script); };
    DesktopHotkeys hotkeys(options);
    hotkeys.recognise_clipboard();
    std::vector<std::string> expected = {AUTO_RECOGNIZE_SCRIPT};
    if (wanted) expected.insert(expected.begin(), "show");
    EXPECT_EQ(order, expected);
  }
}

TEST(DesktopHotkeys, WithoutADisplayThePageLearnsWhy) {
  DesktopHotkeyOptions options;
  options.unavailable_reason = "Wayland 桌面不让程序注册全局热键";
  options.note = "只在 X11 程序在前面时有效";
  // With unavailable_reason set, start() registers nothing. Both keys are still listed and the
  // note is blanked.
  DesktopHotkeys hotkeys(options);
  hotkeys.start();
  auto state = hotkeys.state();
  EXPECT_EQ(state["available"], false);
  EXPECT_EQ(state["reason"], "Wayland 桌面不让程序注册全局热键");
  EXPECT_EQ(state["note"], "") << "a note about working keys when none works";
  ASSERT_EQ(state["keys"].size(), 2u);
  EXPECT_EQ(state["keys"][0]["name"], SNIP_HOTKEY);
  EXPECT_EQ(state["keys"][0]["state"], "failed");
  EXPECT_EQ(state["keys"][1]["name"], CLIPBOARD_HOTKEY);
}

// The program is started as itself with `--snip`, in its own folder; its exit code comes back.
TEST(DesktopHotkeys, TheSnipperIsThisProgramWithItsFixedArgument) {
  testing::TempDir dir;
  // The space in the name checks that the program path is passed whole, not split.
  auto program = dir / "fake snipper";
  {
    std::ofstream script(program);
    // Writes its working folder, then its argument count and first argument, and exits with 3.
    script << "#!/bin/sh\npwd > started.txt\necho \"$#:$1\" >> started.txt\nexit 3\n";
  }
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(run_program_snipper(program), 3);
  std::ifstream started(dir / "started.txt");
  std::string folder, arguments;
  std::getline(started, folder);
  std::getline(started, arguments);
  // Compared with the canonical folder because the temporary path may pass through a symlink that
  // pwd resolves.
  EXPECT_EQ(std::filesystem::path(folder), std::filesystem::canonical(dir.path()));
  EXPECT_EQ(arguments, "1:--snip");
  // A program that cannot be started gives -1.
  EXPECT_EQ(run_program_snipper(dir / "missing"), -1);
}

}  // namespace
}  // namespace mwk::shell
