/*
 * Tests ClipboardText and ClipboardImage against a private X server (testing::Xvfb), with xclip as
 * the other side of the clipboard, and also tests first_copied_file's reading of URI lists and
 * run_with_input's exit codes. env_with gives each clipboard an environment where only the given
 * DISPLAY or WAYLAND_DISPLAY is visible, so the host session's display variables are hidden. Both
 * classes also accept a window-clipboard callback, which the tests expect to be used before any
 * display. ClipboardText throws NotReady when no clipboard is reachable.
 */
#include "shell/clipboard.h"

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace mwk::shell {
namespace {

// Given variables win. DISPLAY and WAYLAND_DISPLAY are otherwise looked up under a name meant to
// be unset, and every other name falls through to the real environment, so tools on PATH are still
// found.
EnvLookup env_with(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return process_env(name == "DISPLAY" || name == "WAYLAND_DISPLAY" ? "MWK_NO_SUCH_VARIABLE" : name);
  };
}

// xclip returns before its background copy owns the clipboard: a read right after may still see
// the previous owner, so reads are retried for a moment.
template <typename Read, typename Wanted>
auto read_until(Read read, Wanted wanted) {
  auto value = read();
  // At most 40 retries 50 ms apart, about two seconds. The last value is returned even if
  // unwanted, so the expectation shows what was seen.
  for (int i = 0; i < 40 && !wanted(value); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    value = read();
  }
  return value;
}

TEST(ClipboardText, TextArrivesUnchangedOnX11) {
  testing::Xvfb x;
  ClipboardText clipboard(env_with({{"DISPLAY", x.display()}}));
  // CJK text, backslashes, both kinds of quote and a newline must all survive the trip unchanged.
  const std::string text = "速度 v = \\frac{\\Delta x}{\\Delta t} \\quad $a$ \"quoted\" 'single'\nsecond line";
  const auto read_back = [&] { return testing::command_output("DISPLAY=" + x.display() + " xclip -o -selection clipboard 2>/dev/null"); };
  clipboard.set_text(text);
  EXPECT_EQ(read_until(read_back, [&](const std::string& v) { return v == text; }), text);
  clipboard.set_text("替换");
  EXPECT_EQ(read_until(read_back, [](const std::string& v) { return v == "替换"; }), "替换");
}

TEST(ClipboardImage, PngIsReadBackExactlyAndTextIsNoImage) {
  testing::Xvfb x;
  testing::TempDir dir;
  ClipboardImage clipboard(env_with({{"DISPLAY", x.display()}}));
  // With nothing offered on the clipboard, png() yields no value.
  EXPECT_FALSE(clipboard.png());  // empty clipboard
  // Not a valid picture on purpose: the bytes must come back untouched, NUL and all.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-formula", 25);
  // i*7 modulo 256 runs through every byte value, since 7 and 256 share no factor.
  for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>(i * 7));
  testing::write_file(dir / "formula.png", bytes);
  // xclip offers the file's bytes under the image/png target.
  testing::command_output("DISPLAY=" + x.display() + " xclip -selection clipboard -t image/png -i " +
                          (dir / "formula.png").string() + " >/dev/null 2>&1");
  auto image = read_until([&] { return clipboard.png(); }, [](const auto& v) { return v.has_value(); });
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, bytes);
  ClipboardText(env_with({{"DISPLAY", x.display()}})).set_text("x^2");
  // Once plain text owns the clipboard, png() must find no picture.
  EXPECT_FALSE(read_until([&] { return clipboard.png(); }, [](const auto& v) { return !v.has_value(); }));
}

TEST(ClipboardImage, FirstCopiedFileIsTakenWhenItIsAPicture) {
  struct Case {
    std::string list;
    std::optional<std::string> file;
  };
  // Percent escapes are decoded, "copy" and "#" lines are skipped and a localhost host is
  // accepted. Neither a web URL nor a file on another host yields a path, and an encoded NUL or an
  // empty list gives nothing.
  for (const auto& c : std::vector<Case>{
           {"file:///home/t/%E5%85%AC%E5%BC%8F%201.png\r\nfile:///home/t/b.png\r\n", "/home/t/公式 1.png"},
           {"copy\nfile:///tmp/a.jpg", "/tmp/a.jpg"},
           {"# comment\nfile://localhost/tmp/a.png\n", "/tmp/a.png"},
           {"https://example.com/a.png\nfile://server/share/a.png\n", std::nullopt},
           {"file:///tmp/a%00b.png", std::nullopt},
           {"", std::nullopt}}) {
    SCOPED_TRACE(c.list);
    auto file = first_copied_file(c.list);
    EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file);
  }

  // As a file manager puts it on the clipboard: the list, no picture data.
  testing::Xvfb x(71, 80);
  testing::TempDir dir;
  std::string picture("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-formula", 25);
  testing::write_file(dir / "板书 公式.png", picture);
  testing::write_file(dir / "notes.txt", "not a picture");
  ClipboardImage clipboard(env_with({{"DISPLAY", x.display()}}));
  auto copy_files = [&](const std::string& list) {
    testing::write_file(dir / "list", list);
    testing::command_output("DISPLAY=" + x.display() + " xclip -selection clipboard -t text/uri-list -i '" +
                            (dir / "list").string() + "' >/dev/null 2>&1");
  };
  // The list names the picture with a percent-encoded file name, the way file managers write it.
  copy_files("file://" + (dir / "%E6%9D%BF%E4%B9%A6%20%E5%85%AC%E5%BC%8F.png").string() + "\r\n");
  // The picture file's bytes come back as the image.
  EXPECT_EQ(clipboard.png(), picture);
  // A listed file that is not a picture, or one that does not exist, gives no image.
  copy_files("file://" + (dir / "notes.txt").string() + "\r\n");
  EXPECT_FALSE(clipboard.png());
  copy_files("file://" + (dir / "missing.png").string() + "\r\n");
  EXPECT_FALSE(clipboard.png());
}

TEST(ClipboardImage, WindowClipboardComesFirst) {
  // With no display visible, the callback's answer is what png() returns.
  ClipboardImage with_window(env_with({}), [] { return std::optional<std::string>("PNG"); });
  EXPECT_EQ(with_window.png(), "PNG");
  ClipboardImage nothing(env_with({}), [] { return std::optional<std::string>(); });
  EXPECT_FALSE(nothing.png());
}

TEST(ClipboardText, WindowClipboardComesFirst) {
  std::string seen;
  // A callback returning true counts as a finished copy.
  ClipboardText clipboard(env_with({}), [&](const std::string& text) {
    seen = text;
    return true;
  });
  clipboard.set_text("x^2");
  EXPECT_EQ(seen, "x^2");
}

TEST(ClipboardText, NoClipboardAnywhereIsAClearError) {
  // No display and a callback that refuses: set_text must throw NotReady with code "no_clipboard".
  ClipboardText clipboard(env_with({}), [](const std::string&) { return false; });
  try {
    clipboard.set_text("x");
    FAIL() << "claimed a copy without a clipboard";
  } catch (const NotReady& e) {
    EXPECT_EQ(e.code(), "no_clipboard");
  }
}

TEST(ClipboardText, ToolFailureIsReported) {
  // The tool's exit code comes back, and -1 is returned when the tool cannot start or overruns the
  // limit of 100 given here.
  EXPECT_EQ(run_with_input({"/bin/false"}, "x", process_env), 1);
  EXPECT_EQ(run_with_input({"/nonexistent/tool"}, "x", process_env), -1);
  EXPECT_EQ(run_with_input({"/bin/sleep", "5"}, "", process_env, 100), -1);
  // A tool that exits without reading a large input must not take the process down.
  EXPECT_EQ(run_with_input({"/bin/true"}, std::string(1 << 20, 'x'), process_env), 0);
}

// The service blocks its stop signals and ignores SIGPIPE; a clipboard tool left behind to serve
// the selection must still stop on TERM and behave normally on a broken pipe.
TEST(ClipboardText, ToolStartsWithDefaultSignalHandling) {
  testing::TempDir dir;
  auto report = dir / "status";
  // This thread blocks TERM and INT for itself, which children forked from it inherit, and ignores
  // SIGPIPE process-wide. It restores SIGPIPE afterwards.
  std::thread service_like([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    EXPECT_EQ(run_with_input({"/bin/sh", "-c", "cat /proc/self/status > '" + report.string() + "'"}, "", process_env), 0);
    sigaction(SIGPIPE, &before, nullptr);
  });
  service_like.join();
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  // Reads the hexadecimal mask after "Field:" in the child's /proc status; stoull skips the tab
  // before the digits.
  auto mask = [status = text.str()](const std::string& field) {
    auto at = status.find(field + ":");
    if (at == std::string::npos) throw std::runtime_error("no " + field + " in the tool's status");
    return std::stoull(status.substr(at + field.size() + 1), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk"), 0u);
  // Signal n is bit n-1 of the mask, so this checks only SIGPIPE.
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
}  // namespace mwk::shell
