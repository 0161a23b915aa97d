#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "foundation/errors.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/tests/fake_addin.h"
#include "presentation/addin_seams.h"

namespace mwk::presentation {
namespace {

using nlohmann::json;
using wps_bridge::testing::FakeAddin;

// An application whose members answer as listed (handle per member), others fail.
FakeAddin::Answer program(std::set<std::string> working) {
  return [working](const json& op) -> json {
    std::string name = op.value("name", "");
    if (op["op"] == "get" && working.count(name)) {
      if (name == "Name") return FakeAddin::ok("课件.pptx");
      static const std::map<std::string, int> handles = {{"ActiveWindow", 1}, {"Presentation", 2}, {"ActivePresentation", 3}};
      return FakeAddin::ok({{"$h", handles.at(name)}});
    }
    return {{"ok", false}, {"err", "Application." + name + ": no window is open"}};
  };
}

TEST(BoundPresentation, ActiveWindowFirstThenActivePresentationThenNoPres) {
  struct Case {
    const char* what;
    std::set<std::string> working;
    std::optional<std::int64_t> presentation_handle;  // none: NotReady
    bool with_window;
  };
  const Case cases[] = {
      {"window and its presentation", {"ActiveWindow", "Presentation", "Name", "ActivePresentation"}, 2, true},
      {"no window: the active presentation, no window", {"ActivePresentation", "Name"}, 3, false},
      {"window without a readable presentation", {"ActiveWindow", "ActivePresentation", "Name"}, 3, false},
      {"nothing open", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    wps_bridge::Bridge bridge("/nonexistent");
    FakeAddin addin(bridge, "powerpoint", "i-1", program(c.working));
    auto app = bridge.application("powerpoint");
    if (!c.presentation_handle) {
      try {
        bound_presentation_of(app);
        ADD_FAILURE() << c.what;
      } catch (const NotReady& e) {
        EXPECT_EQ(e.code(), "no_pres") << c.what;
        EXPECT_EQ(e.message(), "没有打开的演示文稿");
      }
      continue;
    }
    auto bound = bound_presentation_of(app);
    EXPECT_EQ(bound.presentation.as_object()->handle, *c.presentation_handle) << c.what;
    EXPECT_EQ(bound.window.has_value(), c.with_window) << c.what;
  }
}

}  // namespace
}  // namespace mwk::presentation
