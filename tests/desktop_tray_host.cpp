#include "tests/desktop_tray_host.h"

#include <gio/gio.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace mwk::testing {
namespace {

// Introspection data; only its first interface is registered as the watcher object.
const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

struct MenuItem {
  int id;
  std::string label;
};

void collect_items(GVariant* layout, std::vector<MenuItem>& items) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // The "@" formats return new references, which is why properties and children are unref'd at the
  // end.
  g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
  const gchar* label = nullptr;
  // "&s" borrows the string from properties, so it is copied into the vector before properties is
  // released. Items without a label are skipped but their children are still walked.
  if (g_variant_lookup(properties, "label", "&s", &label)) items.push_back({id, label});
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  // Depth-first, each parent before its children; every child is an av entry that boxes a layout
  // tuple.
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    collect_items(inner, items);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

}  // namespace

struct FakeTrayHost::State {
  // Each host gets its own context; the loop is bound to it, not to the global default.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* connection = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::string item_service, item_path;

  std::vector<MenuItem> menu() {
    std::string service, path;
    {
      // Copied under the mutex, which is then released, so the blocking calls below do not hold up
      // the registration handler.
      std::lock_guard lock(mutex);
      service = item_service;
      path = item_path;
    }
    std::vector<MenuItem> items;
    if (service.empty()) return items;
    GVariant* menu_path = g_dbus_connection_call_sync(
        connection, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (!menu_path) return items;
    GVariant* boxed = nullptr;
    g_variant_get(menu_path, "(v)", &boxed);
    // The Menu property is a boxed object path, which g_variant_get_string accepts.
    std::string menu_object = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_path);
    const gchar* no_properties[] = {nullptr};
    GVariant* layout = g_dbus_connection_call_sync(
        connection, service.c_str(), menu_object.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!layout) return items;
    // The reply is (revision, layout); child 1 is the layout.
    GVariant* root = g_variant_get_child_value(layout, 1);
    collect_items(root, items);
    g_variant_unref(root);
    g_variant_unref(layout);
    // Stored for click, which sends Event to the same object.
    menu_object_path = menu_object;
    return items;
  }
  std::string menu_object_path;
};

FakeTrayHost::FakeTrayHost(const std::string& bus_address) : state_(std::make_unique<State>()) {
  auto* state = state_.get();
  std::promise<void> started;
  auto ready = started.get_future();
  state->thread = std::thread([state, bus_address, &started] {
    // Made thread-default so that the connection and the registered object dispatch their calls on
    // this thread's loop.
    g_main_context_push_thread_default(state->context);
    state->connection = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (state->connection) {
      // Static, so the vtable outlives the registration.
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
            auto* s = static_cast<State*>(data);
            if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
              const gchar* item = nullptr;
              g_variant_get(parameters, "(&s)", &item);
              {
                std::lock_guard lock(s->mutex);
                // The argument is either an object path, served by the caller's own bus name, or a
                // bus name that serves the default path.
                s->item_service = item[0] == '/' ? sender : item;
                s->item_path = item[0] == '/' ? item : "/StatusNotifierItem";
              }
              s->changed.notify_all();
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
             gpointer) -> GVariant* {
            if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
            if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
            // Any other property, in practice the item list, is an empty string array.
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
      g_dbus_connection_register_object(state->connection, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                        state, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          state->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          nullptr);
      if (owned) g_variant_unref(owned);
    }
    // Set even when the connection failed, so the constructor never waits forever.
    started.set_value();
    // The loop runs only with a connection; otherwise the thread ends here.
    if (state->connection) g_main_loop_run(state->loop);
    g_main_context_pop_thread_default(state->context);
  });
  // started is captured by reference, which is valid only because the constructor waits here until
  // the thread has used it.
  ready.wait();
}

FakeTrayHost::~FakeTrayHost() {
  g_main_loop_quit(state_->loop);
  // The thread is joined before the connection is closed, so no handler runs on a freed
  // connection.
  state_->thread.join();
  if (state_->connection) {
    g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
    g_object_unref(state_->connection);
  }
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool FakeTrayHost::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked first, so an item registered before the call returns true at once.
  return state_->changed.wait_for(lock, limit, [this] { return !state_->item_service.empty(); });
}

std::string FakeTrayHost::menu_labels() {
  std::string labels;
  // Joined with "|" in menu order, e.g. "Open|Quit"; the result is empty when no item registered
  // or a call failed.
  for (const auto& item : state_->menu()) labels += (labels.empty() ? "" : "|") + item.label;
  return labels;
}

// The menu is fetched fresh and the first label match is clicked. The result is "" on success,
// otherwise the D-Bus error text or "no menu item <label>".
std::string FakeTrayHost::click(const std::string& label) {
  for (const auto& item : state_->menu()) {
    if (item.label != label) continue;
    std::string service;
    {
      std::lock_guard lock(state_->mutex);
      service = state_->item_service;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, service.c_str(), state_->menu_object_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (!reply) {
      std::string text = error ? error->message : "no reply";
      if (error) g_error_free(error);
      return text;
    }
    g_variant_unref(reply);
    return "";
  }
  return "no menu item " + label;
}

}  // namespace mwk::testing
