#include "presentation/ppt_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <set>
#include <string>

#include "foundation/errors.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/tests/fake_addin.h"
#include "tests/support/temp_dir.h"

namespace mwk::presentation {
namespace {

using nlohmann::json;
using wps_bridge::testing::FakeAddin;

const std::string OMML = "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><m:r><m:t>x</m:t></m:r></m:oMath>";

// A program where every object exists and every call succeeds: members named like methods are
// methods, everything else is a fresh object. The opened package shows no window; each paste adds
// one shape showing the formula's text to the slide.
FakeAddin::Answer permissive() {
  struct State {
    std::atomic<int> next{100};
    std::atomic<int> shapes{1};
    std::atomic<std::int64_t> package{-1};
    std::atomic<std::int64_t> package_windows{-1};
    std::mutex lock;
    std::set<std::int64_t> shape_lists;
  };
  auto state = std::make_shared<State>();
  return [state](const json& op) -> json {
    static const std::set<std::string> methods = {"Open", "Copy", "Close", "Paste", "Delete"};
    std::string name = op.value("name", "");
    std::int64_t h = op.value("h", std::int64_t{-1});
    if (op["op"] == "get" && methods.count(name)) return FakeAddin::ok({{"$m", 1}});
    if (op["op"] == "get" && name == "Count") {
      std::lock_guard lock(state->lock);
      if (h == state->package_windows) return FakeAddin::ok(0);
      return FakeAddin::ok(state->shape_lists.count(h) ? state->shapes.load() : 1);
    }
    if (op["op"] == "get" && name == "FullName") return FakeAddin::ok("/elsewhere/lesson.pptx");
    if (op["op"] == "get" && name == "SlideID") return FakeAddin::ok(256);
    if (op["op"] == "get" && name == "HasTextFrame") return FakeAddin::ok(-1);
    if (op["op"] == "get" && name == "Text") return FakeAddin::ok("x");
    if (op["op"] == "call" && name == "Paste") ++state->shapes;
    if (op["op"] == "call" && name != "Open") return FakeAddin::ok(nullptr);
    int handle = state->next.fetch_add(1);
    if (op["op"] == "call") state->package = handle;
    if (op["op"] == "get" && name == "Windows" && h == state->package) state->package_windows = handle;
    if (op["op"] == "get" && name == "Shapes") {
      std::lock_guard lock(state->lock);
      state->shape_lists.insert(handle);
    }
    return FakeAddin::ok({{"$h", handle}});
  };
}

std::size_t count_ops(FakeAddin& addin, const std::string& kind, const std::string& name) {
  std::size_t n = 0;
  for (const auto& op : addin.ops()) n += op["op"] == kind && op.value("name", "") == name;
  return n;
}

struct PastePath : ::testing::Test {
  mwk::testing::TempDir dir;
  wps_bridge::Bridge bridge{"/nonexistent"};
  FakeAddin addin{bridge, "powerpoint", "i-1", permissive()};
  PptBridge ppt{"resources/template.pptx", [this] { return dir.path(); }};
  void SetUp() override {
    ppt.seams().get_wpp = [this] { return bridge.application("powerpoint"); };
  }
};

TEST_F(PastePath, TheNextInsertionClosesAndDeletesTheHeldPackage) {
  ppt.omml_to_clipboard(OMML);
  auto first = ppt.held_path();
  ASSERT_TRUE(first && std::filesystem::exists(*first));
  EXPECT_EQ(count_ops(addin, "call", "Close"), 0u);
  EXPECT_EQ(ppt.paste_into_active_ppt(), "remembered PPT window");

  ppt.omml_to_clipboard(OMML);
  EXPECT_EQ(count_ops(addin, "call", "Close"), 1u);
  EXPECT_FALSE(std::filesystem::exists(*first));
  EXPECT_FALSE(ppt.files().contains(*first));
  EXPECT_NE(ppt.held_path(), first);
}

TEST_F(PastePath, ResetDropsTheCachesWithoutCallingTheProgramAndKeepsTheFileForTheExitCleanUp) {
  ppt.omml_to_clipboard(OMML);
  auto held = *ppt.held_path();
  auto exchanges = addin.ops().size();
  ppt.abandon_cache();
  EXPECT_EQ(addin.ops().size(), exchanges) << "no exchange from the reset callback";
  EXPECT_EQ(ppt.kept_alive(), 2u);  // the package and the paste target
  EXPECT_FALSE(ppt.held_path());
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(ppt.files().contains(held));

  // The abandoned package is not closed by the next insertion; the exit clean-up deletes it.
  ppt.omml_to_clipboard(OMML);
  EXPECT_EQ(count_ops(addin, "call", "Close"), 0u);
  ppt.cleanup_files();
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST(PastePathFailure, APasteWpsReceivedButDidNotAnswerIsNotRepeatedInAnotherWindow) {
  FakeAddin::Answer slow_paste = [inner = permissive()](const json& op) -> json {
    if (op["op"] == "call" && op["name"] == "Paste") std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return inner(op);
  };
  mwk::testing::TempDir dir;
  wps_bridge::Bridge bridge("/nonexistent");
  FakeAddin slow(bridge, "powerpoint", "i-3", slow_paste);
  PptBridge ppt("resources/template.pptx", [&dir] { return dir.path(); });
  ppt.seams().get_wpp = [&bridge] { return bridge.application("powerpoint"); };
  ppt.omml_to_clipboard(OMML);
  bridge.set_call_timeout(0.2);
  try {
    ppt.paste_into_active_ppt();
    ADD_FAILURE() << "no failure";
  } catch (const Busy& e) {
    EXPECT_EQ(e.message(), "WPS 没有响应「粘贴公式」这一步");
    EXPECT_NE(e.hint().find("WPS 已经收到这一步"), std::string::npos) << e.hint();
  }
  bridge.set_call_timeout(wps_bridge::DEFAULT_TIMEOUT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_ops(slow, "call", "Paste"), 1u) << "three candidate windows, one paste";
}

TEST(PastePathFailure, ACopyThatFailsClosesThePackageAndLeavesNoFile) {
  FakeAddin::Answer failing_copy = [inner = permissive()](const json& op) -> json {
    if (op["op"] == "call" && op["name"] == "Copy") return {{"ok", false}, {"err", "Shape.Copy: refused"}};
    return inner(op);
  };
  mwk::testing::TempDir dir;
  // Declared in this order so the proxies the bridge object holds go before the channel.
  wps_bridge::Bridge bridge("/nonexistent");
  FakeAddin refusing(bridge, "powerpoint", "i-2", failing_copy);
  PptBridge ppt("resources/template.pptx", [&dir] { return dir.path(); });
  ppt.seams().get_wpp = [&bridge] { return bridge.application("powerpoint"); };
  try {
    ppt.omml_to_clipboard(OMML);
    ADD_FAILURE() << "no failure";
  } catch (const Busy& e) {
    EXPECT_EQ(e.message(), "WPS 没有响应「复制公式」这一步");
    EXPECT_EQ(e.code(), "com");
  }
  EXPECT_EQ(count_ops(refusing, "call", "Close"), 1u);
  EXPECT_TRUE(ppt.files().paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace mwk::presentation
