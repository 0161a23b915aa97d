#include "presentation/ppt_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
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
// methods, everything else is a fresh object.
FakeAddin::Answer permissive() {
  auto next = std::make_shared<std::atomic<int>>(100);
  return [next](const json& op) -> json {
    static const std::set<std::string> methods = {"Open", "Copy", "Close", "Paste"};
    if (op["op"] == "get" && methods.count(op["name"].get<std::string>())) return FakeAddin::ok({{"$m", 1}});
    if (op["op"] == "get" && op["name"] == "Count") return FakeAddin::ok(1);
    if (op["op"] == "get" && op["name"] == "FullName") return FakeAddin::ok("/elsewhere/lesson.pptx");
    if (op["op"] == "call" && op["name"] != "Open") return FakeAddin::ok(nullptr);
    return FakeAddin::ok({{"$h", next->fetch_add(1)}});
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
  EXPECT_THROW(ppt.omml_to_clipboard(OMML), HostCallError);
  EXPECT_EQ(count_ops(refusing, "call", "Close"), 1u);
  EXPECT_TRUE(ppt.files().paths().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace mwk::presentation
