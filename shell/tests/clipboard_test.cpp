#include "shell/clipboard.h"

#include <map>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "tests/support/xvfb.h"

namespace mwk::shell {
namespace {

EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return process_env(name == "DISPLAY" || name == "WAYLAND_DISPLAY" ? "MWK_NO_SUCH_VARIABLE" : name);
  };
}

TEST(ClipboardText, TextArrivesUnchangedOnX11) {
  testing::Xvfb x;
  ClipboardText clipboard(env_with({{"DISPLAY", x.display()}}));
  const std::string text = "速度 v = \\frac{\\Delta x}{\\Delta t} \\quad $a$ \"quoted\" 'single'\nsecond line";
  clipboard.set_text(text);
  auto read_back = testing::command_output("DISPLAY=" + x.display() + " xclip -o -selection clipboard");
  EXPECT_EQ(read_back, text);
  clipboard.set_text("替换");
  EXPECT_EQ(testing::command_output("DISPLAY=" + x.display() + " xclip -o -selection clipboard"), "替换");
}

TEST(ClipboardText, WindowClipboardComesFirst) {
  std::string seen;
  ClipboardText clipboard(env_with({}), [&](const std::string& text) {
    seen = text;
    return true;
  });
  clipboard.set_text("x^2");
  EXPECT_EQ(seen, "x^2");
}

TEST(ClipboardText, NoClipboardAnywhereIsAClearError) {
  ClipboardText clipboard(env_with({}), [](const std::string&) { return false; });
  try {
    clipboard.set_text("x");
    FAIL() << "claimed a copy without a clipboard";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "no_clipboard");
  }
}

TEST(ClipboardText, ToolFailureIsReported) {
  EXPECT_EQ(run_with_input({"/bin/false"}, "x", process_env), 1);
  EXPECT_EQ(run_with_input({"/nonexistent/tool"}, "x", process_env), -1);
  EXPECT_EQ(run_with_input({"/bin/sleep", "5"}, "", process_env, 100), -1);
  // A tool that exits without reading a large input must not take the process down.
  EXPECT_EQ(run_with_input({"/bin/true"}, std::string(1 << 20, 'x'), process_env), 0);
}

}  // namespace
}  // namespace mwk::shell
