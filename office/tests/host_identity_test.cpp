#include "office/host_identity.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "office/seam.h"
#include "office/substitute_platform.h"

namespace mwk::office {
namespace {

// A desktop of fake windows: handle -> what Win32 would report about it.
struct FakeWindow {
  std::uint32_t pid = 0;
  std::string class_name;
  std::string title;
  bool visible = true;
  std::vector<WindowHandle> children;
  bool hung = false;
  std::optional<bool> answers = true;
};

class FakePlatform : public SubstitutePlatform {
 public:
  std::map<WindowHandle, FakeWindow> windows;
  std::map<std::uint32_t, std::string> images;
  WindowHandle foreground = 0;
  std::uint32_t self_pid = 1;

  std::vector<WindowHandle> child_windows(WindowHandle parent) override { return windows[parent].children; }
  WindowHandle foreground_window() override { return foreground; }
  bool is_window(WindowHandle w) override { return windows.count(w) > 0; }
  bool is_window_visible(WindowHandle w) override { return windows.count(w) && windows[w].visible; }
  std::string window_text(WindowHandle w) override { return windows[w].title; }
  std::string class_name(WindowHandle w) override { return windows[w].class_name; }
  std::uint32_t window_process_id(WindowHandle w) override { return windows[w].pid; }
  bool is_hung_app_window(WindowHandle w) override { return windows[w].hung; }
  std::optional<bool> answers_within(WindowHandle w, int) override { return windows[w].answers; }
  std::uint32_t current_process_id() override { return self_pid; }
  std::string process_image_path(std::uint32_t pid) override {
    ++image_lookups;
    return images.count(pid) ? images[pid] : "";
  }
  int image_lookups = 0;
};

TEST(ForegroundKind, FromProcessNameAndTitle) {
  struct Case {
    const char* process;
    const char* title;
    const char* kind;
  };
  for (auto c : {Case{"wps.exe", "第三章.pptx - WPS Office", "ppt"}, Case{"wps.exe", "教案.docx - WPS Office", "word"},
                 Case{"wps.exe", "WPS Office", "word"}, Case{"wpp.exe", "教案.docx", "ppt"},
                 Case{"POWERPNT.EXE", "", "ppt"}, Case{"winword.exe", "a.docx", "other"},
                 Case{"wps.exe", "新建 WPS演示", "ppt"}, Case{"chrome.exe", "a.pptx", "other"},
                 // WPS for Linux: the integrated program decides by the title, the others by name.
                 Case{"wpsoffice", "第三章.pptx - WPS Office", "ppt"}, Case{"wpsoffice", "教案.docx - WPS Office", "word"},
                 Case{"wpp", "", "ppt"}, Case{"wps", "a.pptx", "word"}, Case{"et", "a.xlsx", "other"}}) {
    EXPECT_EQ(classify_foreground(c.process, c.title), c.kind) << c.process << " " << c.title;
  }
}

TEST(HostTable, MergedListsPutWpsFirst) {
  EXPECT_EQ(merged(&OfficeHost::writer_prog_ids),
            (std::vector<std::string>{"kwps.Application", "wps.Application", "Word.Application"}));
  EXPECT_EQ(merged(&OfficeHost::presentation_processes), (std::vector<std::string>{"wpp.exe", "wpp", "powerpnt.exe"}));
  EXPECT_TRUE(title_has_brand("x - WPS Office"));
  EXPECT_FALSE(title_has_brand("x - Word"));
}

struct Desktop : ::testing::Test {
  FakePlatform platform;
  HostWindows host{platform};
  void SetUp() override {
    platform.images = {{10, "C:\\Program Files\\Kingsoft\\WPS.EXE"}, {20, "C:\\Browser\\chrome.exe"}};
    // 100: WPS frame showing a presentation tab; 200: a PP12 frame showing a writer tab.
    platform.windows[100] = {10, "OpusApp", "第三章.pptx - WPS Office", true, {101}};
    platform.windows[101] = {10, "mdiClass", "", true, {}};
    platform.windows[200] = {10, "PP12FrameClass", "教案.docx", true, {201}};
    platform.windows[201] = {10, "_WwG", "", true, {}};
    platform.windows[300] = {20, "Chrome_WidgetWin_1", "a.pptx", true, {}};
    platform.windows[400] = {1, "MathwickWindow", "Mathwick", true, {}};
  }
};

TEST_F(Desktop, FrameRankAndPresentationTests) {
  EXPECT_EQ(host.presentation_frame_rank(100), 0);
  EXPECT_EQ(host.presentation_frame_rank(200), 1);
  EXPECT_EQ(host.presentation_frame_rank(300), std::nullopt);
  platform.windows[200].answers = false;
  EXPECT_EQ(host.presentation_frame_rank(200), std::nullopt);
  EXPECT_TRUE(host.is_presentation_window(100));
  EXPECT_FALSE(host.is_presentation_window(200));
  EXPECT_TRUE(host.shows_non_writer(100));
  EXPECT_FALSE(host.shows_non_writer(200));
  EXPECT_EQ(host.presentation_view(100), WindowHandle{101});
  EXPECT_EQ(host.writer_views(200), std::vector<WindowHandle>{});  // unresponsive: no usable view
  platform.windows[200].answers = true;
  EXPECT_EQ(host.writer_views(200), std::vector<WindowHandle>{201});
}

TEST_F(Desktop, Responsiveness) {
  EXPECT_FALSE(host.window_responding(0));
  EXPECT_TRUE(host.window_responding(999)) << "a window that no longer exists blocks nobody";
  platform.windows[100].hung = true;
  EXPECT_FALSE(host.window_responding(100));
  platform.windows[100].hung = false;
  platform.windows[100].answers = std::nullopt;
  EXPECT_TRUE(host.window_responding(100)) << "a failed probe counts as responding";
  platform.windows[100].answers = false;
  try {
    host.com_object_from_hwnd(100);
    FAIL();
  } catch (const HostCallError& e) {
    EXPECT_EQ(e.strerror(), "窗口 100 没有响应，不绑定");
  }
}

TEST_F(Desktop, StickyKeepsTheLastOfficeKind) {
  EXPECT_EQ(host.sticky(), "other");
  platform.foreground = 100;
  EXPECT_EQ(host.current(), "ppt");
  EXPECT_EQ(host.sticky(), "ppt");
  platform.foreground = 400;
  EXPECT_EQ(host.current(), "self");
  EXPECT_EQ(host.sticky(), "ppt");
  platform.foreground = 300;
  EXPECT_EQ(host.current(), "other");
  EXPECT_EQ(host.sticky(), "ppt");
  platform.foreground = 200;
  EXPECT_EQ(host.sticky(), "word");
  int lookups = platform.image_lookups;
  host.current();
  host.current();
  EXPECT_EQ(platform.image_lookups, lookups) << "process names are cached";
}

TEST(Substitute, FindsNothingAndFailsToBind) {
  SubstitutePlatform platform;
  HostWindows host(platform);
  EXPECT_EQ(host.current(), "other");
  EXPECT_EQ(host.sticky(), "other");
  EXPECT_TRUE(platform.top_level_windows().empty());
  EXPECT_FALSE(host.is_presentation_window(5));
  for (auto bind : std::vector<std::function<void()>>{[&] { platform.dispatch("kwpp.Application"); },
                                                      [&] { platform.get_active_object("Word.Application"); },
                                                      [&] { host.com_object_from_hwnd(5); }}) {
    try {
      bind();
      FAIL();
    } catch (const HostCallError& e) {
      EXPECT_EQ(e.hresult(), MK_E_UNAVAILABLE);
      EXPECT_EQ(e.strerror(), "Mac 上没有 COM（操作不可用）");
    }
  }
  try {
    platform.open_key(RegistryRoot::current_user, "Software\\Kingsoft\\Office\\6.0\\Common");
    FAIL();
  } catch (const std::ios_base::failure& e) {
    EXPECT_NE(std::string(e.what()).find("Mac 上没有注册表"), std::string::npos);
  }
  platform.close_key(0);
  EXPECT_EQ(platform.last_error(), 0);
  EXPECT_EQ(platform.pump_waiting_messages(), 0);
}

TEST(Substitute, InstallsOnceAndNeverOnWindows) {
  PlatformSlot windows_slot;
  EXPECT_FALSE(windows_slot.install_substitute(true));
  EXPECT_FALSE(windows_slot.installed());
  PlatformSlot slot;
  EXPECT_TRUE(slot.install_substitute());
  Platform* first = &slot.get();
  EXPECT_FALSE(slot.install_substitute());
  EXPECT_EQ(&slot.get(), first);
}

TEST(Substitute, DefaultApplicationOpenerGetsThePath) {
  std::filesystem::path opened;
  SubstitutePlatform platform([&](const std::filesystem::path& p) { opened = p; });
  platform.open_with_default_app("/tmp/a.pdf");
  EXPECT_EQ(opened, "/tmp/a.pdf");
}

TEST(Seams, ReplacementIsSeenByEveryCallerAndHappensOnce) {
  Seam<std::string(int)> export_width("slide export width", [](int w) { return "windows:" + std::to_string(w); });
  auto caller = [&] { return export_width(1280); };
  EXPECT_EQ(caller(), "windows:1280");
  export_width.assign([](int w) { return "mac:" + std::to_string(w * 2); });
  EXPECT_EQ(caller(), "mac:2560");
  EXPECT_TRUE(export_width.replaced());
  EXPECT_THROW(export_width.assign([](int) { return std::string(); }), std::logic_error);
  EXPECT_EQ(caller(), "mac:2560");
}

}  // namespace
}  // namespace mwk::office
