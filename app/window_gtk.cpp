/*
 * Implements the window module's C interface on GTK 3 and WebKitGTK. mwk_window_run builds a
 * toplevel window holding a web view, may start a tray icon, and blocks in gtk_main until a quit.
 * Other threads reach GTK only through the thread-safe entry points, each of which queues a
 * one-shot g_idle_add callback with a heap object that the callback reads. The two clipboard calls
 * also wait up to five seconds for that callback's answer, through a mutex and condition variable
 * in the request object. Module-level globals hold the window, view, application and quit state
 * shared by all these callbacks.
 */
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/window.h"

namespace {
// Written and read on the window's (main) thread only, except `g_running`.
GtkWidget* g_window = nullptr;
// Cleared by the destroy handler, so scripts queued after teardown are dropped.
WebKitWebView* g_view = nullptr;
GtkApplication* g_application = nullptr;
// Atomic because mwk_window_show reads it from other threads; true only while gtk_main runs.
std::atomic<bool> g_running{false};
// Set by quit_loop or the destroy handler and never cleared; after that, show_window and the close
// handler leave the window alone.
bool g_quitting = false;
// Limits the hide notice and notification to the first close.
bool g_told_about_hiding = false;
// Chooses between the tray and app-menu wording of the hide notice.
bool g_has_tray = false;
void (*g_log_sink)(int, const char*) = nullptr;

// A null sink, for a caller that passed no log callback, drops the line.
void log_line(int level, const std::string& line) {
  if (g_log_sink) g_log_sink(level, line.c_str());
}

// Showing, deiconifying and presenting together brings back a hidden or minimised window in front.
void show_window() {
  if (!g_window || g_quitting) return;
  gtk_widget_show(g_window);
  gtk_window_deiconify(GTK_WINDOW(g_window));
  gtk_window_present(GTK_WINDOW(g_window));
}

// Ends the event loop once; the entry then runs the service's normal shutdown.
void quit_loop(const char* source) {
  // Quit can arrive from the tray, the bus and mwk_window_quit; only the first one logs and stops
  // the loop.
  if (g_quitting) return;
  g_quitting = true;
  log_line(0, std::string("收到退出请求（") + source + "），正在退出");
  // Hiding first makes the window vanish at once while the entry's shutdown runs.
  if (g_window) gtk_widget_hide(g_window);
  gtk_main_quit();
}

// Each idle callback returns G_SOURCE_REMOVE so it runs exactly once per g_idle_add.
gboolean quit_on_main(gpointer) {
  quit_loop("本机");
  return G_SOURCE_REMOVE;
}

gboolean show_on_main(gpointer) {
  show_window();
  return G_SOURCE_REMOVE;
}

// Closing hides the window: the tablet stays connected to the service behind it.
gboolean hide_instead_of_closing(GtkWidget* window, GdkEvent*, gpointer) {
  // While quitting, returning FALSE lets GTK's default handling destroy the window.
  if (g_quitting) return FALSE;
  gtk_widget_hide(window);
  if (!g_told_about_hiding) {
    g_told_about_hiding = true;
    const char* how = g_has_tray ? "程序还在运行，点托盘图标的「显示 Mathwick」可以打开窗口"
                                 : "程序还在运行，在应用菜单里再次打开 Mathwick 就能唤出窗口";
    log_line(0, std::string("窗口已隐藏，本机服务继续运行：") + how);
    // Shown where the desktop has a notification service; a session without one ignores it.
    if (g_application && g_application_get_dbus_connection(G_APPLICATION(g_application))) {
      GNotification* note = g_notification_new(g_has_tray ? "已收进托盘" : "窗口已隐藏");
      g_notification_set_body(note, how);
      g_application_send_notification(G_APPLICATION(g_application), "hidden", note);
      g_object_unref(note);
    }
  }
  // TRUE stops the default handling, so the window is hidden but not destroyed.
  return TRUE;
}

// The system tray through libayatana-appindicator3, loaded at run time so that a desktop
// without it still runs the window (closing then hides, and a second start shows it again).
struct AppIndicatorLibrary {
  // Filled from dlsym by start_tray. create, set_status and set_menu are required; set_title and
  // set_secondary_target may stay null and are checked before each use.
  void* (*create)(const gchar* id, const gchar* icon_name, int category, const gchar* theme_path) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_title)(void* indicator, const gchar* title) = nullptr;
  void (*set_secondary_target)(void* indicator, GtkWidget* item) = nullptr;
};
// Passed to the library as plain ints, since its header is not included here.
constexpr int INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int INDICATOR_STATUS_ACTIVE = 1;
constexpr int INDICATOR_STATUS_PASSIVE = 0;
void* g_indicator = nullptr;
AppIndicatorLibrary g_indicator_library;

// Every failure path logs a warning and returns false, leaving close-to-hide plus a second start
// as the way back. It returns true only once the indicator is active with its menu.
bool start_tray(const MwkTrayOptions& tray, const char* title) {
  // The icon is announced over the session bus; without one the library could only complain.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log_line(1, std::string("没有桌面会话总线，不显示托盘图标（") + (error ? error->message : "") +
                    "）：关窗口只会隐藏，再次打开 Mathwick 就能唤出窗口；退出用应用菜单里的「退出 Mathwick」");
    if (error) g_error_free(error);
    return false;
  }
  // Only the existence of a session bus is checked, so the reference is dropped at once.
  g_object_unref(bus);
  const char* library_name = "libayatana-appindicator3.so.1";
  void* library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    log_line(1, std::string("没有托盘库 libayatana-appindicator3（") + dlerror() +
                    "）：关窗口只会隐藏，再次打开 Mathwick 就能唤出窗口；退出用应用菜单里的「退出 Mathwick」");
    return false;
  }
  auto& lib = g_indicator_library;
  lib.create = reinterpret_cast<decltype(lib.create)>(dlsym(library, "app_indicator_new_with_path"));
  lib.set_status = reinterpret_cast<decltype(lib.set_status)>(dlsym(library, "app_indicator_set_status"));
  lib.set_menu = reinterpret_cast<decltype(lib.set_menu)>(dlsym(library, "app_indicator_set_menu"));
  lib.set_title = reinterpret_cast<decltype(lib.set_title)>(dlsym(library, "app_indicator_set_title"));
  lib.set_secondary_target =
      reinterpret_cast<decltype(lib.set_secondary_target)>(dlsym(library, "app_indicator_set_secondary_activate_target"));
  // The optional functions may be missing without giving up the tray.
  if (!lib.create || !lib.set_status || !lib.set_menu) {
    log_line(1, "托盘库 libayatana-appindicator3 缺少需要的函数，不显示托盘图标");
    return false;
  }
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = gtk_menu_item_new_with_label(tray.show_label);
  GtkWidget* quit_item = gtk_menu_item_new_with_label(tray.quit_label);
  // The unary plus turns each captureless lambda into a plain function pointer that G_CALLBACK can
  // cast.
  g_signal_connect(show_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { show_window(); }), nullptr);
  g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { quit_loop("托盘菜单"); }), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  gtk_widget_show_all(menu);
  // icon_dir is the theme path, so the icon is looked up by icon_name inside that folder.
  g_indicator = lib.create("mathwick", tray.icon_name, INDICATOR_CATEGORY_APPLICATION_STATUS, tray.icon_dir);
  if (!g_indicator) {
    log_line(1, "托盘图标启动失败，关窗口只会隐藏，再次打开 Mathwick 就能唤出窗口");
    return false;
  }
  lib.set_menu(g_indicator, GTK_MENU(menu));
  if (lib.set_title) lib.set_title(g_indicator, title);
  // A middle click on the icon shows the window where the tray supports it.
  if (lib.set_secondary_target) lib.set_secondary_target(g_indicator, show_item);
  lib.set_status(g_indicator, INDICATOR_STATUS_ACTIVE);
  log_line(0, "托盘就绪（libayatana-appindicator3）：关窗口会收进托盘，托盘菜单里有「显示」和「退出」");
  return true;
}

// Makes the indicator passive so the icon leaves the tray after the loop ends; does nothing when
// no indicator was created.
void stop_tray() {
  if (g_indicator && g_indicator_library.set_status) g_indicator_library.set_status(g_indicator, INDICATOR_STATUS_PASSIVE);
}

// Owns the string allocated by mwk_window_eval and deletes it even when the view is gone; the
// script's result is not collected.
gboolean eval_on_main(gpointer data) {
  auto* script = static_cast<std::string*>(data);
  if (g_view) webkit_web_view_evaluate_javascript(g_view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  delete script;
  return G_SOURCE_REMOVE;
}
struct Placement {
  int width, height, x, y;
};

// Owns the Placement allocated by mwk_window_place; nothing is moved once the window is gone.
gboolean place_on_main(gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  if (g_window) {
    gtk_window_resize(GTK_WINDOW(g_window), placement->width, placement->height);
    gtk_window_move(GTK_WINDOW(g_window), placement->x, placement->y);
  }
  delete placement;
  return G_SOURCE_REMOVE;
}

// Shared by the waiting caller and read_image_on_main under the mutex. abandoned decides who
// deletes it: the caller after done, or the callback when the caller timed out first.
struct ImageRequest {
  gchar* png = nullptr;
  gsize size = 0;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
};

gboolean read_image_on_main(gpointer data) {
  auto* request = static_cast<ImageRequest*>(data);
  gchar* png = nullptr;
  gsize size = 0;
  if (g_window) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GdkPixbuf* image = gtk_clipboard_wait_for_image(clipboard);
    // Files copied in a file manager: the first one, when it opens as a picture.
    if (!image) {
      if (gchar** uris = gtk_clipboard_wait_for_uris(clipboard)) {
        // Only the first URI is tried; a URI that is not a local file or not a loadable image
        // leaves image null.
        if (gchar* file = uris[0] ? g_filename_from_uri(uris[0], nullptr, nullptr) : nullptr) {
          image = gdk_pixbuf_new_from_file(file, nullptr);
          g_free(file);
        }
        g_strfreev(uris);
      }
    }
    if (image) {
      // On a failed encode, png is reset to null so the caller sees no image.
      if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", nullptr, nullptr)) png = nullptr;
      g_object_unref(image);
    }
  }
  bool abandoned;
  {
    // abandoned is read under the same lock that sets done, so exactly one side frees the request.
    std::lock_guard lock(request->mutex);
    request->png = png;
    request->size = size;
    request->done = true;
    abandoned = request->abandoned;
  }
  request->done_cv.notify_all();
  // The caller gave up waiting: the answer is ours to free.
  if (abandoned) {
    g_free(png);
    delete request;
  }
  return G_SOURCE_REMOVE;
}

// The mutex guards done and ok, which the waiting caller reads after the notify.
struct ClipboardRequest {
  std::string text;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool ok = false;
};

gboolean set_clipboard_on_main(gpointer data) {
  auto* request = static_cast<ClipboardRequest*>(data);
  bool ok = false;
  if (g_window) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), request->text.c_str(),
                           static_cast<gint>(request->text.size()));
    // gtk_clipboard_store asks a clipboard manager to keep the text after this process stops
    // owning the clipboard.
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ok = true;
  }
  {
    std::lock_guard lock(request->mutex);
    request->ok = ok;
    request->done = true;
  }
  request->done_cv.notify_all();
  return G_SOURCE_REMOVE;
}
}  // namespace

extern "C" {

int mwk_window_init(void) { return gtk_init_check(nullptr, nullptr) ? 1 : 0; }

// Registers a GtkApplication with no flags, so the id is unique on the session bus. A failed
// registration or a missing bus connection releases the object and yields NO_BUS.
int mwk_window_claim_instance(const char* application_id, const char* action) {
  if (g_application) return MWK_INSTANCE_PRIMARY;
  GtkApplication* application = gtk_application_new(application_id, static_cast<GApplicationFlags>(0));
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error) ||
      !g_application_get_dbus_connection(G_APPLICATION(application))) {
    if (error) g_error_free(error);
    g_object_unref(application);
    return MWK_INSTANCE_NO_BUS;
  }
  // Another process is primary. An action of exactly "quit" calls its quit action; any other
  // string activates it, which shows its window.
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    if (std::strcmp(action, "quit") == 0) {
      g_action_group_activate_action(G_ACTION_GROUP(application), "quit", nullptr);
    } else {
      g_application_activate(G_APPLICATION(application));
    }
    // The calls above are queued on the bus connection: send them before this process ends.
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(G_APPLICATION(application)), nullptr, nullptr);
    g_object_unref(application);
    return MWK_INSTANCE_REMOTE;
  }
  // The primary: a second start activates it (show) or calls its "quit" action.
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                     log_line(0, "收到再次启动的请求（会话总线），唤出窗口");
                     show_window();
                   }),
                   nullptr);
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) { quit_loop("会话总线"); }),
                   nullptr);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
  g_object_unref(quit);
  // Kept for the rest of the process; hide_instead_of_closing sends its notification through it.
  g_application = application;
  return MWK_INSTANCE_PRIMARY;
}

// Uses the first monitor when none is marked primary. On a 0 result, width and height are not
// written.
int mwk_window_screen_size(int* width, int* height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return 0;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return 0;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  *width = area.width;
  *height = area.height;
  return 1;
}

// Must run on the thread that called mwk_window_init, and blocks until the loop ends. It always
// returns 0.
int mwk_window_run(const MwkWindowOptions* o) {
  g_log_sink = o->log;
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), o->title);
  gtk_window_set_default_size(GTK_WINDOW(g_window), o->width, o->height);
  gtk_window_move(GTK_WINDOW(g_window), o->x, o->y);
  GdkGeometry hints{};
  hints.min_width = o->min_width;
  hints.min_height = o->min_height;
  // Only a minimum size is set; the window has no maximum.
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (o->tray) {
    // The window icon is set only when tray options exist; a missing file is ignored, since no
    // error is requested.
    std::string icon = std::string(o->tray->icon_dir) + "/" + o->tray->icon_name + ".svg";
    gtk_window_set_icon_from_file(GTK_WINDOW(g_window), icon.c_str(), nullptr);
  }
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GdkRGBA background;
  // A colour string that gdk_rgba_parse rejects keeps the view's default background.
  if (gdk_rgba_parse(&background, o->background)) webkit_web_view_set_background_color(g_view, &background);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_window, "delete-event", G_CALLBACK(hide_instead_of_closing), nullptr);
  // Only a window torn down from outside (its display gone) gets here: end the loop as Quit does.
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_view = nullptr;
                     g_window = nullptr;
                     g_quitting = true;
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(g_view, o->url);
  gtk_widget_show_all(g_window);
  // The tray starts after the window is shown. g_has_tray is false without tray options or when
  // start_tray fails, which changes the hide notice.
  g_has_tray = o->tray && start_tray(*o->tray, o->title);
  g_running = true;
  gtk_main();
  g_running = false;
  stop_tray();
  return 0;
}

// Returns at once; the loop ends later on the main thread, and repeats are ignored by quit_loop.
void mwk_window_quit(void) { g_idle_add(quit_on_main, nullptr); }

int mwk_window_show(void) {
  if (!g_running) return 0;
  g_idle_add(show_on_main, nullptr);
  return 1;
}

void mwk_window_place(int width, int height, int x, int y) {
  // The Placement is freed by place_on_main.
  g_idle_add(place_on_main, new Placement{width, height, x, y});
}

void mwk_window_eval(const char* script) { g_idle_add(eval_on_main, new std::string(script)); }

// Example: if the main loop stays busy past 5 seconds, wait_for returns false, the request is
// marked abandoned and 0 is returned. When read_image_on_main finally runs, it frees both the png
// and the request.
int mwk_window_clipboard_png(char** data, unsigned long* size) {
  if (!g_window) return 0;
  auto* request = new ImageRequest{};
  g_idle_add(read_image_on_main, request);
  std::unique_lock lock(request->mutex);
  if (!request->done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return request->done; })) {
    request->abandoned = true;
    return 0;
  }
  // The png buffer passes to the caller, who frees it with mwk_window_free (g_free).
  gchar* png = request->png;
  gsize bytes = request->size;
  lock.unlock();
  delete request;
  if (!png) return 0;
  *data = png;
  *size = bytes;
  return 1;
}

void mwk_window_free(char* data) { g_free(data); }


int mwk_window_set_clipboard_text(const char* text) {
  if (!g_window) return 0;
  auto request = new ClipboardRequest{};
  // The text is copied, so the caller's buffer may go away even when the wait times out.
  request->text = text;
  g_idle_add(set_clipboard_on_main, request);
  std::unique_lock lock(request->mutex);
  bool finished = request->done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return request->done; });
  // 1 only when the callback ran within 5 seconds and found a window.
  int ok = finished && request->ok ? 1 : 0;
  lock.unlock();
  // A request the main loop never ran is left to it rather than freed under its feet.
  if (finished) delete request;
  return ok;
}

}
