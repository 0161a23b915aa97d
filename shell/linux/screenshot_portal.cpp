#include "shell/linux/screenshot_portal.h"

#include <gio/gio.h>

#include <memory>
#include <random>

namespace mwk::shell {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct LoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "未知错误";
  if (error != nullptr) g_error_free(error);
  return text;
}

// The request object the portal will answer on: its path is made of our unique bus name (":1.42"
// becomes "1_42") and a token of our own, so the answer can be awaited before the call is made.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

struct Wait {
  GMainLoop* loop = nullptr;
  bool answered = false;
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &wait->response, &results);
  const gchar* uri = nullptr;
  if (results != nullptr && g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) wait->uri = uri;
  if (results != nullptr) g_variant_unref(results);
  wait->answered = true;
  g_main_loop_quit(wait->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Wait*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

PortalScreenshot screenshot_through_portal(std::chrono::milliseconds timeout) {
  PortalScreenshot result;
  // A context of our own: the caller may run another main loop on this thread or none.
  std::unique_ptr<GMainContext, ContextUnref> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct PopContext {
    GMainContext* context;
    ~PopContext() { g_main_context_pop_thread_default(context); }
  } pop{context.get()};

  // A connection of our own rather than the process-wide one, which ends the process when the bus
  // goes away.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    result.error = "连不上桌面的会话总线：" + take_error(error);
    return result;
  }
  std::unique_ptr<GDBusConnection, Unref> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  g_free(address);
  if (!bus) {
    result.error = "连不上桌面的会话总线：" + take_error(error);
    return result;
  }
  std::random_device random;
  const std::string token = "mathwick" + std::to_string(random() % 1000000000u);
  const std::string path = request_path(bus.get(), token);

  std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(context.get(), FALSE));
  Wait wait;
  wait.loop = loop.get();
  // Subscribed before the call, so that an answer given at once is not missed. The path holds our
  // own bus name and a fresh token; matching the portal's well-known name as sender is unreliable
  // in older GLib releases.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), PORTAL_NAME, PORTAL_PATH, "org.freedesktop.portal.Screenshot", "Screenshot",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(timeout.count()), nullptr, &error);
  if (reply == nullptr) {
    g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    result.error = "桌面的截图服务没有响应：" + take_error(error);
    return result;
  }
  g_variant_unref(reply);

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
  g_source_set_callback(timer, on_timeout, &wait, nullptr);
  g_source_attach(timer, context.get());
  if (!wait.answered) g_main_loop_run(loop.get());
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus.get(), subscription);

  if (!wait.answered) {
    result.error = "桌面的截图服务没有按时给出截图";
  } else if (wait.response != 0) {
    result.error = wait.response == 1 ? "截图被取消了" : "桌面的截图服务没能截图";
  } else {
    gchar* file = g_filename_from_uri(wait.uri.c_str(), nullptr, &error);
    if (file == nullptr) {
      result.error = "桌面的截图服务给的不是本机文件：" + take_error(error);
    } else {
      result.file = file;
      g_free(file);
    }
  }
  return result;
}

}  // namespace mwk::shell
