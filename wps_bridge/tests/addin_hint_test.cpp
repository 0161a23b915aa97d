/*
 * Tests how the add-in hint finds a running office suite in a proc-style folder, what the HTTP
 * route reports about connection, restart need and diagnosis, and how diagnose() and
 * js_addins_allowed() turn folders, list files, an oem.ini and run-time inputs into one state. The
 * route test runs a real HttpService on a loopback port, writes registrations with install(), and
 * connects a FakeAddin through the same Bridge the route reads. The other tests build their inputs
 * in temporary folders.
 */
#include "wps_bridge/addin_hint.h"

#include <gtest/gtest.h>

#include "foundation/config.h"
#include "service/lifecycle.h"
#include "tests/support/temp_dir.h"
#include "wps_bridge/tests/fake_addin.h"

namespace mwk::wps_bridge {
namespace {

using json = nlohmann::json;

// Each process is a folder named by its pid, holding a comm file with a trailing newline. The test
// expects only numeric folders to count, "wpscloudsvr" not to match "wpp", and a proc folder that
// does not exist to read as nothing running.
TEST(OfficeSuiteProcess, FoundByItsExactName) {
  mwk::testing::TempDir proc;
  auto add = [&](const char* pid, const char* comm) {
    std::filesystem::create_directories(proc / pid);
    mwk::testing::write_file(proc / pid / "comm", std::string(comm) + "\n");
  };
  add("1", "systemd");
  add("200", "wpscloudsvr");
  add("self", "wpp");  // not a process folder
  EXPECT_FALSE(process_running(OFFICE_SUITE_PROCESSES, proc.path()));
  add("4242", "wpp");
  EXPECT_TRUE(process_running(OFFICE_SUITE_PROCESSES, proc.path()));
  EXPECT_FALSE(process_running(OFFICE_SUITE_PROCESSES, proc / "missing"));
}

TEST(AddinHintRoute, RestartNeededUntilAnAddinConnects) {
  mwk::testing::TempDir dir;
  // The lookup passed here returns nullopt for every name, so it supplies no values.
  Config config(dir / "config.json", [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  std::atomic<int> port{0};
  // The guard reads the port through the atomic, which stays 0 until the chosen port is stored
  // after bind.
  service::Guard guard(config, [&] { return port.load(); });
  service::HttpService http(guard, dir / "static");
  Bridge bridge("/nonexistent");
  AddinHint hint(RegistrationPlace{RegistrationPlace::Platform::linux_desktop, dir / "home", dir / "sys", {}}, dir / "proc");
  hint.register_routes(http, bridge);
  int chosen = service::system_chosen_port();
  // This test requires bind() to return false before the port is published to the guard and the
  // client.
  ASSERT_FALSE(http.bind(chosen));
  port = chosen;
  http.start();
  httplib::Client client("127.0.0.1", chosen);

  // No add-in has connected yet, so the flag set here is reported as is. sys has no WPS folder
  // yet, so the diagnosis is no_wps and apps is empty.
  hint.set_restart_needed(true);
  auto before = client.Get("/api/mac/wps");
  ASSERT_TRUE(before);
  auto body = json::parse(before->body);
  EXPECT_EQ(body["diagnosis"]["state"], "no_wps");
  // Removing diagnosis leaves the exact top-level shape to compare.
  body.erase("diagnosis");
  EXPECT_EQ(body, json::parse(R"({"ok":true,"connected":false,"restart_needed":true,"apps":{}})"));
  // Installed and registered for this port, WPS not running.
  std::filesystem::create_directories(dir / "sys/opt/kingsoft/wps-office");
  std::filesystem::create_directories(dir / "home/.local/share/Kingsoft");
  // install() writes both lists under home for the bound port. The proc folder has no suite
  // process, so the state becomes wps_closed.
  install(chosen, RegistrationPlace{RegistrationPlace::Platform::linux_desktop, dir / "home", dir / "sys", {}});
  auto registered = json::parse(client.Get("/api/mac/wps")->body)["diagnosis"];
  EXPECT_EQ(registered["state"], "wps_closed");
  EXPECT_EQ(registered["lists"], json::parse(R"({"jsplugins.xml":true,"publish.xml":true})"));
  {
    testing::FakeAddin addin(bridge, "powerpoint", "p1", [](const json&) { return testing::FakeAddin::ok(1); });
    while (!bridge.connected("powerpoint")) std::this_thread::yield();
    auto reply = client.Get("/api/mac/wps");
    ASSERT_TRUE(reply);
    auto during = json::parse(reply->body);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(during["connected"], true);
    EXPECT_EQ(during["restart_needed"], false);
    EXPECT_EQ(during["apps"], json::parse(R"({"powerpoint":true})"));
    EXPECT_EQ(during["diagnosis"]["state"], "connected");
    // next_step is empty only in the connected state.
    EXPECT_EQ(during["diagnosis"]["next_step"], "");
  }
  // The flag stays cleared after the add-in's scope ends, so a later disconnect does not bring the
  // restart hint back.
  EXPECT_FALSE(hint.restart_needed());
  http.stop();
}

TEST(AddinDiagnosis, NamesTheOneThingToDoNext) {
  struct Case {
    const char* label;
    bool installed;
    std::vector<const char*> lists;  // written for port 5000
    const char* oem_ini;             // nullptr: no file
    DiagnosisInputs inputs;
    const char* state;
    bool restart_helps;
  };
  // Field use as shown by these cases: the third flag separates running from closed, the second is
  // set only where lists were rewritten while WPS ran, the first only in the connected case, and
  // the last is the port the lists must name.
  const DiagnosisInputs closed{false, false, false, 5000};
  const DiagnosisInputs running{false, false, true, 5000};
  const DiagnosisInputs running_after_rewrite{false, true, true, 5000};
  // Only restart_wps and addins_disabled set restart_helps. A jsplugins-only registration is
  // reported as addins_disabled just when oem.ini turns the switch off; otherwise a closed suite
  // falls through to wps_closed. Lists written for 5000 and read for 5001 count as not registered.
  const std::vector<Case> cases = {
      {"no WPS", false, {}, nullptr, closed, "no_wps", false},
      {"no list", true, {}, nullptr, running, "not_registered", false},
      {"lists for another port", true, {}, nullptr, {false, false, true, 5001}, "not_registered", false},
      {"both lists, WPS closed", true, {"jsplugins.xml", "publish.xml"}, nullptr, closed, "wps_closed", false},
      {"lists rewritten while WPS ran", true, {"jsplugins.xml", "publish.xml"}, nullptr, running_after_rewrite,
       "restart_wps", true},
      {"running, nothing rewritten", true, {"jsplugins.xml", "publish.xml"}, nullptr, running, "no_document", false},
      {"jsplugins only, suite forbids", true, {"jsplugins.xml"}, "[Support]\nJsApiPlugin=false\n", running,
       "addins_disabled", true},
      {"jsplugins only, no oem.ini", true, {"jsplugins.xml"}, nullptr, closed, "wps_closed", false},
      {"jsplugins only, suite allows", true, {"jsplugins.xml"}, "[Support]\r\n JsApiPlugin = true\r\n", closed,
       "wps_closed", false},
      {"connected", true, {"jsplugins.xml", "publish.xml"}, nullptr, {true, false, true, 5000}, "connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mwk::testing::TempDir dir;
    RegistrationPlace place{RegistrationPlace::Platform::linux_desktop, dir / "home", dir / "sys", {}};
    // Creating the cfgs folder also creates the wps-office folder that marks WPS as installed.
    if (c.installed) std::filesystem::create_directories(dir / "sys/opt/kingsoft/wps-office/office6/cfgs");
    if (c.oem_ini) mwk::testing::write_file(dir / "sys/opt/kingsoft/wps-office/office6/cfgs/oem.ini", c.oem_ini);
    auto folder = dir / "home/.local/share/Kingsoft/wps/jsaddons";
    // Only the lists named in the case are written, each built fresh for port 5000 from its
    // ADDIN_LISTS entry.
    for (const auto& list : ADDIN_LISTS) {
      if (std::find_if(c.lists.begin(), c.lists.end(), [&](const char* f) { return std::string(f) == list.file; }) ==
          c.lists.end()) {
        continue;
      }
      std::filesystem::create_directories(folder);
      mwk::testing::write_file(folder / list.file, build_list(std::nullopt, 5000, nullptr, list));
    }
    auto diagnosis = diagnose(place, c.inputs);
    EXPECT_EQ(diagnosis.state, c.state);
    EXPECT_EQ(diagnosis.restart_helps, c.restart_helps);
    EXPECT_EQ(diagnosis.next_step.empty(), std::string(c.state) == "connected") << diagnosis.next_step;
    // lists reports per file whether it registers the port; here that matches whether the case
    // wrote publish.xml.
    EXPECT_EQ(diagnosis.lists.at("publish.xml"),
              std::find_if(c.lists.begin(), c.lists.end(), [](const char* f) { return std::string(f) == "publish.xml"; }) !=
                  c.lists.end());
  }
}

TEST(AddinDiagnosis, OemIniSwitch) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<bool> allowed;
  };
  // Expected rules: no file gives nullopt. An empty file, or a switch under another section, gives
  // false. Section and key match regardless of case, spaces around '=' are allowed, and 1 counts
  // as true. A line starting with ';' is skipped, so the later false wins.
  for (auto c : {Case{nullptr, std::nullopt}, Case{"", false}, Case{"[Support]\nJsApiPlugin=true\n", true},
                 Case{"[support]\njsapiplugin = 1", true}, Case{"[Other]\nJsApiPlugin=true\n", false},
                 Case{"[Support]\n;JsApiPlugin=true\nJsApiPlugin=false\n", false}}) {
    mwk::testing::TempDir dir;
    if (c.text) mwk::testing::write_file(dir / "oem.ini", c.text);
    EXPECT_EQ(js_addins_allowed(dir / "oem.ini"), c.allowed) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
}  // namespace mwk::wps_bridge
