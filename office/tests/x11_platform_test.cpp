#include "office/linux/x11_platform.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>

#include "office/host_identity.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace mwk::office {
namespace {

// Plays a window manager and an office program on an empty X server: windows with a class,
// a title and a process id, and the root's active-window property.
struct FakeDesktop {
  xcb_connection_t* xcb;
  xcb_window_t root;

  explicit FakeDesktop(const std::string& display) {
    xcb = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(xcb)).data->root;
  }
  ~FakeDesktop() { xcb_disconnect(xcb); }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(xcb, xcb_intern_atom(xcb, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t value = reply->atom;
    free(reply);
    return value;
  }

  xcb_window_t window(const std::string& wm_class, const std::string& title, std::uint32_t pid) {
    xcb_window_t id = xcb_generate_id(xcb);
    xcb_create_window(xcb, XCB_COPY_FROM_PARENT, id, root, 0, 0, 100, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wm_class.size()), wm_class.data());
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_flush(xcb);
    return id;
  }

  void activate(xcb_window_t window) {
    xcb_change_property(xcb, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
    xcb_flush(xcb);
    free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));  // round trip: applied
  }
};

TEST(X11Platform, TellsWhichOfficeProgramIsInFront) {
  mwk::testing::Xvfb x;
  mwk::testing::TempDir dir;
  // A program named like WPS Presentation, so that its process's program path says "wpp".
  std::filesystem::copy_file("/bin/sleep", dir / "wpp");
  mwk::testing::ChildProcess wpp({(dir / "wpp").string(), "30"}, {});
  FakeDesktop desktop(x.display());
  X11Platform platform(x.display());
  HostWindows host(platform);

  EXPECT_EQ(platform.foreground_window(), 0u);  // no window manager has said anything yet
  EXPECT_EQ(host.sticky(), "other");

  auto slide = desktop.window(std::string("wpp\0Wpp\0", 8), "第三章 函数.pptx - WPS 演示", static_cast<std::uint32_t>(wpp.pid()));
  desktop.activate(slide);
  EXPECT_EQ(platform.foreground_window(), slide);
  EXPECT_EQ(platform.window_text(slide), "第三章 函数.pptx - WPS 演示");
  EXPECT_EQ(platform.class_name(slide), "Wpp");
  EXPECT_EQ(platform.process_image_path(static_cast<std::uint32_t>(wpp.pid())), (dir / "wpp").string());
  EXPECT_EQ(host.sticky(), "ppt");

  // Our own window in front: "self", and the sticky kind keeps the presentation.
  auto own = desktop.window(std::string("mathwick\0Mathwick\0", 18), "Mathwick", platform.current_process_id());
  desktop.activate(own);
  EXPECT_EQ(host.current(), "self");
  EXPECT_EQ(host.sticky(), "ppt");

  wpp.stop_with(SIGKILL, std::chrono::seconds(5));
}

TEST(X11Platform, NoDisplayFindsNothing) {
  X11Platform none("");
  EXPECT_EQ(none.foreground_window(), 0u);
  X11Platform unreachable(":987");
  EXPECT_EQ(unreachable.foreground_window(), 0u);
  EXPECT_EQ(HostWindows(unreachable).sticky(), "other");
}

}  // namespace
}  // namespace mwk::office
