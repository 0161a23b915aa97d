#include "wps_bridge/host_object.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "wps_bridge/bridge_channel.h"
#include "wps_bridge/tests/fake_addin.h"

namespace mwk::wps_bridge {
namespace {

using nlohmann::json;
using testing::FakeAddin;

// A tiny object graph: handle 0 (Application) has Presentations (handle 7, Count 3) and a method
// Quit; items are objects 100 + n.
json answer(const json& op) {
  std::string kind = op["op"];
  if (kind == "get") {
    std::string name = op["name"];
    if (name == "Presentations") return FakeAddin::ok({{"$h", 7}});
    if (name == "Count") return FakeAddin::ok(3);
    if (name == "Quit" || name == "SmallScroll" || name == "Open" || name == "Paste") return FakeAddin::ok({{"$m", 1}});
    if (name == "Name") return FakeAddin::ok("演示1");
    return {{"ok", false}, {"err", "no member " + name}};
  }
  if (kind == "item") return FakeAddin::ok({{"$h", 100 + op["args"][0].get<int>()}});
  if (kind == "call") return FakeAddin::ok(nullptr);
  if (kind == "set") return FakeAddin::ok(nullptr);
  if (kind == "fn") return FakeAddin::ok(json::array({1, json::array({2, 3}), {{"$h", 5}}}));
  return {{"ok", false}, {"err", "unknown op"}};
}

struct Proxies : ::testing::Test {
  Bridge bridge{"/nonexistent"};
  FakeAddin pres{bridge, "powerpoint", "i-1", answer};
  FakeAddin word{bridge, "word", "w-1", answer};
};

TEST_F(Proxies, ReadingAMethodIsOneGetAndCallingItOneCall) {
  auto app = bridge.application("powerpoint");
  auto quit = app["Quit"];
  EXPECT_TRUE(quit.is_method());
  ASSERT_EQ(pres.ops().size(), 1u);
  quit();
  auto ops = pres.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0], (json{{"op", "get"}, {"h", 0}, {"name", "Quit"}}));
  EXPECT_EQ(ops[1], (json{{"op", "call"}, {"h", 0}, {"name", "Quit"}, {"args", json::array()}}));
}

TEST_F(Proxies, IteratingReadsCountOnceThenItemsOneToN) {
  auto presentations = bridge.application("powerpoint")["Presentations"];
  std::vector<std::int64_t> handles;
  for (HostValue p : presentations) handles.push_back(p.as_object()->handle);
  EXPECT_EQ(handles, (std::vector<std::int64_t>{101, 102, 103}));
  auto ops = pres.ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[1], (json{{"op", "get"}, {"h", 7}, {"name", "Count"}}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ops[1 + i], (json{{"op", "item"}, {"h", 7}, {"args", {i}}}));
}

TEST_F(Proxies, ProxyIsTrueWithoutAnExchange) {
  auto app = bridge.application("powerpoint");
  EXPECT_TRUE(static_cast<bool>(app));
  EXPECT_TRUE(pres.ops().empty());
  EXPECT_EQ(app.describe(), "<WpsObject powerpoint#0>");
}

TEST(NamedArguments, ArePlacedByTheOrderTable) {
  struct Case {
    std::string app, method;
    HostList positional;
    NamedArgs named;
    json expected;
  };
  std::vector<Case> cases = {
      {"word", "SmallScroll", {}, {{"Down", 5}}, json::array({5})},
      {"word", "SmallScroll", {}, {{"Up", 5}}, json::array({{{"$u", 1}}, 5})},
      {"powerpoint", "Open", {"/tmp/a.pptx"}, {{"ReadOnly", 0}, {"Untitled", 0}, {"WithWindow", 0}},
       json::array({"/tmp/a.pptx", 0, 0, 0})},
      {"powerpoint", "Open", {"/tmp/a.pptx"}, {{"WithWindow", false}},
       json::array({"/tmp/a.pptx", {{"$u", 1}}, {{"$u", 1}}, false})},
      {"word", "Close", {}, {{"SaveChanges", 0}}, json::array({0})},
      {"word", "ScrollIntoView", {}, {{"Start", true}, {"Obj", "r"}}, json::array({"r", true})},
  };
  for (const auto& c : cases) {
    auto placed = place_named_arguments(c.app, c.method, c.positional, c.named);
    json encoded = json::array();
    for (const auto& v : placed) encoded.push_back(encode_argument(v, c.app, "x"));
    EXPECT_EQ(encoded, c.expected) << c.app << "." << c.method;
  }
}

TEST_F(Proxies, NamedArgumentOutsideTheTableFailsBeforeAnythingIsSent) {
  auto paste = bridge.application("powerpoint")["Paste"];
  auto before = pres.ops().size();
  try {
    paste.invoke({}, {{"Format", 2}, {"DataType", 1}});
    FAIL() << "no failure";
  } catch (const WrongForm& e) {
    EXPECT_EQ(std::string(e.what()), "Paste 在 Mac 上不支持关键字参数：['DataType', 'Format']");
  }
  EXPECT_THROW(place_named_arguments("word", "SmallScroll", {}, {{"Sideways", 1}}), WrongForm);
  EXPECT_EQ(pres.ops().size(), before);
}

TEST_F(Proxies, ArgumentsAreEncodedOrRefused) {
  auto app = bridge.application("powerpoint");
  auto other = bridge.application("word");
  auto quit = app["Quit"];
  quit(app, 1.5, "文", true, nullptr, HostList{1, app});
  EXPECT_EQ(pres.ops().back()["args"],
            json::parse(R"([{"$h":0},1.5,"文",true,null,[1,{"$h":0}]])"));
  auto before = pres.ops().size();
  try {
    quit(other);
    FAIL();
  } catch (const HostCallError& e) {
    EXPECT_EQ(e.strerror(), "对象不属于当前 WPS 加载项");
    EXPECT_EQ(e.hresult(), E_FAIL_HRESULT);
  }
  EXPECT_THROW(quit(HostMap{{"a", 1}}), WrongForm);
  EXPECT_THROW(quit(quit), WrongForm);
  EXPECT_EQ(pres.ops().size(), before);
}

TEST_F(Proxies, UnderscoreMembersFailLocally) {
  auto app = bridge.application("powerpoint");
  EXPECT_THROW(app["_oleobj_"], WrongForm);
  EXPECT_THROW(app.set("_x", 1), WrongForm);
  EXPECT_TRUE(pres.ops().empty());
}

TEST_F(Proxies, BatchFunctionResultsStayPlain) {
  auto app = bridge.application("powerpoint");
  auto result = call_fn(app, "pageStarts");
  ASSERT_TRUE(result.is_list());
  EXPECT_EQ(result.to_plain(), json::parse(R"([1,[2,3],{"$h":5}])"));
  EXPECT_TRUE(result.as_list()[2].is_map());
  EXPECT_EQ(pres.ops().back(), (json{{"op", "fn"}, {"name", "pageStarts"}, {"args", {{{"$h", 0}}}}}));
}

TEST_F(Proxies, ObjectsHandedBackByABatchFunctionAreProxies) {
  auto app = bridge.application("powerpoint");
  auto handed = handed_back(app, call_fn(app, "pageStarts").to_plain()[2]);
  ASSERT_TRUE(handed.is_object());
  handed["Name"];
  EXPECT_EQ(pres.ops().back()["h"], 5);
  for (const auto& not_a_handle : {json(nullptr), json(5), json::object()}) {
    EXPECT_THROW(handed_back(app, not_a_handle), HostCallError) << not_a_handle;
  }
}

TEST_F(Proxies, DestroyedProxyTravelsInTheNextRel) {
  auto app = bridge.application("powerpoint");
  {
    auto presentations = app["Presentations"];
    auto first = presentations(1);
  }
  app["Name"];
  auto batches = pres.batches();
  EXPECT_EQ(batches.back()["rel"], json::array({101, 7}));
  app["Name"];
  EXPECT_EQ(pres.batches().back()["rel"], json::array());
}

TEST_F(Proxies, SetSendsTheEncodedValue) {
  auto presentations = bridge.application("powerpoint")["Presentations"];
  presentations.set("Left", 100);
  EXPECT_EQ(pres.ops().back(), (json{{"op", "set"}, {"h", 7}, {"name", "Left"}, {"value", 100}}));
}

}  // namespace
}  // namespace mwk::wps_bridge
