// The screenshot portal client against a stand-in portal on a private session bus (a real
// dbus-daemon): the picture it saved is found, a cancelled or missing portal is an error in time.
#include "shell/linux/screenshot_portal.h"

#include <cairo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mwk::shell {
namespace {

namespace fs = std::filesystem;

// A dbus-daemon of the test's own, its address in DBUS_SESSION_BUS_ADDRESS while it lives. It
// starts no services: a portal installed on this machine must not answer instead of the stand-in.
class PrivateBus {
 public:
  // Forks dbus-daemon with --print-address=1 pointed at a pipe and takes the first chunk read from
  // that pipe as the bus address. Any failure leaves address_ empty, which SetUp reports.
  PrivateBus() {
    // The pid in the file name keeps test processes that run side by side apart.
    config_ = fs::temp_directory_path() / ("mwk-bus-" + std::to_string(getpid()) + ".conf");
    std::ofstream(config_) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                              "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's stdout becomes the pipe's write end, so the address printed on descriptor 1
      // reaches the parent.
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      const std::string config = "--config-file=" + config_.string();
      execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr);
      // Reached only if exec failed. The write end then closes, read returns 0 and the address
      // stays empty.
      _exit(127);
    }
    close(out[1]);
    char buffer[512] = {};
    // A single read that blocks until the daemon prints its address line.
    const ssize_t n = read(out[0], buffer, sizeof buffer - 1);
    close(out[0]);
    if (n > 0) {
      address_.assign(buffer, static_cast<std::size_t>(n));
      while (!address_.empty() && address_.back() == '\n') address_.pop_back();
      // Overwritten so the code under test connects to this bus and not to the desktop session's.
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
  }
  // Stops the daemon with SIGTERM and reaps it before removing its config file.
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove(config_);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path config_;
  pid_t pid_ = -1;
  std::string address_;
};

// Answers Screenshot as the desktop's portal does: the reply names the request object, then the
// Response signal on it carries the picture's URI (or a refusal).
class StandInPortal {
 public:
  enum class Answer { picture, cancelled };

  // Waits until serve has taken the portal name, so a screenshot call made right after
  // construction finds it.
  StandInPortal(const std::string& address, Answer answer, fs::path folder)
      : answer_(answer), folder_(std::move(folder)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~StandInPortal() {
    // loop_ is set before started_, and the constructor waited for started_, so loop_ is valid
    // here.
    g_main_loop_quit(loop_);
    thread_.join();
  }

 private:
  // Runs on the serve thread. It builds the request path from the caller's unique name, with the
  // leading ':' dropped and dots turned into underscores, plus its handle_token or "t". For
  // example, sender ":1.42" with token "abc" gives ".../request/1_42/abc".
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInPortal*>(data);
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    // &s borrows the string from parameters; @a{sv} hands back a reference that is dropped further
    // down.
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    const gchar* token = "t";
    // If the caller sent no handle_token, token keeps "t".
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string caller = sender + 1;
    for (char& c : caller) {
      if (c == '.') c = '_';
    }
    const std::string request = "/org/freedesktop/portal/desktop/request/" + caller + "/" + token;
    g_variant_unref(options);
    // The reply goes out before the signal, so the client learns the request path first and then
    // gets the Response on it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));

    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    // 1 with empty results is the refusal; only the picture branch sets 0 and adds a uri.
    guint32 response = 1;
    if (self->answer_ == Answer::picture) {
      const fs::path file = self->folder_ / "Screenshot.png";
      // A 64×48 picture whose left half is red and whose right half (x from 32) is blue, which the
      // test then samples.
      cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 64, 48);
      cairo_t* cr = cairo_create(picture);
      cairo_set_source_rgb(cr, 1, 0, 0);
      cairo_paint(cr);
      cairo_set_source_rgb(cr, 0, 0, 1);
      cairo_rectangle(cr, 32, 0, 32, 48);
      cairo_fill(cr);
      cairo_destroy(cr);
      cairo_surface_write_to_png(picture, file.c_str());
      cairo_surface_destroy(picture);
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
      g_free(uri);
      response = 0;
    }
    // Sent to the caller's name only, not broadcast. Passing &results ends the builder into the
    // signal's dictionary.
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
  }

  // A main context of its own, pushed as this thread's default, so the connection's calls are
  // dispatched by this thread's loop.
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // AUTHENTICATION_CLIENT with MESSAGE_BUS_CONNECTION makes it a normal bus client that gets a
    // unique name, which on_call later sees as the sender.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Screenshot'><method name='Screenshot'>"
        "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/>"
        "</method></interface></node>",
        nullptr);
    // Static because the registration keeps pointing at it. Only method calls are handled.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is requested synchronously before readiness is signalled (flags 0).
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    ready_.notify_all();
    // Blocks until the destructor quits the loop, then frees everything in reverse order.
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(node);
    g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  Answer answer_;
  fs::path folder_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
};

class ScreenshotPortal : public ::testing::Test {
 protected:
  // bus_ is built before each test, so a daemon that failed to start stops the test here.
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start (scripts/setup.sh installs it)";
    folder_ = fs::temp_directory_path() / ("mwk-portal-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  PrivateBus bus_;
  fs::path folder_;
};

TEST_F(ScreenshotPortal, FindsThePictureThePortalSaved) {
  StandInPortal portal(bus_.address(), StandInPortal::Answer::picture, folder_);
  const PortalScreenshot shot = screenshot_through_portal(std::chrono::seconds(5));
  ASSERT_EQ(shot.error, "");
  ASSERT_EQ(shot.file, (folder_ / "Screenshot.png").string());
  cairo_surface_t* picture = cairo_image_surface_create_from_png(shot.file.c_str());
  ASSERT_EQ(cairo_surface_status(picture), CAIRO_STATUS_SUCCESS);
  const auto* pixels = cairo_image_surface_get_data(picture);
  const int stride = cairo_image_surface_get_stride(picture);
  // RGB24 stores each pixel as a 32-bit native word with the top byte unused, so it is masked off.
  // Red reads as 0xff0000.
  const auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(pixels + y * stride + x * 4) & 0xffffff; };
  EXPECT_EQ(pixel(10, 10), 0xff0000u);
  EXPECT_EQ(pixel(50, 40), 0x0000ffu);
  cairo_surface_destroy(picture);
}

TEST_F(ScreenshotPortal, CancelledOrMissingPortalIsAnErrorInTime) {
  {
    StandInPortal portal(bus_.address(), StandInPortal::Answer::cancelled, folder_);
    const PortalScreenshot shot = screenshot_through_portal(std::chrono::seconds(5));
    EXPECT_EQ(shot.file, "");
    EXPECT_EQ(shot.error, "截图被取消了");
  }
  const auto started = std::chrono::steady_clock::now();
  const PortalScreenshot shot = screenshot_through_portal(std::chrono::seconds(5));
  EXPECT_EQ(shot.file, "");
  EXPECT_NE(shot.error.find("桌面的截图服务没有响应"), std::string::npos) << shot.error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

}  // namespace
}  // namespace mwk::shell
