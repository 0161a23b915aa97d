// The clipboard owner against a private X server, read back with xclip as any program would.
#include "shell/linux/clipboard_owner.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace mwk::shell {
namespace {

// timeout 10 bounds a hanging xclip. Its error output is discarded, so a failed read comes back
// empty.
std::string read_clipboard(const testing::Xvfb& x, const std::string& target) {
  return testing::command_output("DISPLAY=" + x.display() + " timeout 10 xclip -o -selection clipboard -t " + target +
                                 " 2>/dev/null");
}

TEST(ClipboardOwner, ServesSmallAndLargePicturesWholeUntilReplaced) {
  // Stops the test at once when xclip is absent, instead of failing every read.
  ASSERT_FALSE(testing::command_output("command -v xclip").empty()) << "xclip is missing: run scripts/setup.sh";
  // The arguments are the range of display numbers this test may use.
  testing::Xvfb x(71, 80);
  ClipboardOwnerOptions options;
  options.display = x.display();

  // The explicit length keeps the bytes after the embedded NUL, so truncation at a NUL would show.
  std::string small("\x89PNG\r\n\x1a\n small picture \0 with a NUL", 36);
  ASSERT_TRUE(put_png_on_clipboard(small, options));
  EXPECT_EQ(read_clipboard(x, "image/png"), small);
  auto targets = read_clipboard(x, "TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  // Reading a target that is not offered yields empty output.
  EXPECT_EQ(read_clipboard(x, "text/plain"), "") << "offered something it does not have";

  // Larger than one request: handed over in increments.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed makes the bytes the same on every run.
  std::mt19937 random(7);
  for (auto& c : large) c = static_cast<char>(random());
  ASSERT_TRUE(put_png_on_clipboard(large, options));
  auto read_back = read_clipboard(x, "image/png");
  EXPECT_EQ(read_back.size(), large.size());
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing both multi-megabyte strings on
  // a failure.
  EXPECT_TRUE(read_back == large) << "the large picture came back changed";
  // Read twice: the server keeps serving.
  EXPECT_TRUE(read_clipboard(x, "image/png") == large);
}

TEST(ClipboardOwner, WithoutADisplayItSaysSo) {
  ClipboardOwnerOptions options;
  // Expects that no X server serves :79.9 here, so the open fails and the call returns false.
  options.display = ":79.9";
  EXPECT_FALSE(put_png_on_clipboard("png", options));
}

}  // namespace
}  // namespace mwk::shell
