#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/window.h"

namespace {
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;

gboolean quit_on_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean eval_on_main(gpointer data) {
  auto* script = static_cast<std::string*>(data);
  if (g_view) webkit_web_view_evaluate_javascript(g_view, script->c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  delete script;
  return G_SOURCE_REMOVE;
}
struct Placement {
  int width, height, x, y;
};

gboolean place_on_main(gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  if (g_window) {
    gtk_window_resize(GTK_WINDOW(g_window), placement->width, placement->height);
    gtk_window_move(GTK_WINDOW(g_window), placement->x, placement->y);
  }
  delete placement;
  return G_SOURCE_REMOVE;
}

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
    if (GdkPixbuf* image = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD))) {
      if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", nullptr, nullptr)) png = nullptr;
      g_object_unref(image);
    }
  }
  bool abandoned;
  {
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

int mwk_window_run(const MwkWindowOptions* o) {
  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), o->title);
  gtk_window_set_default_size(GTK_WINDOW(g_window), o->width, o->height);
  gtk_window_move(GTK_WINDOW(g_window), o->x, o->y);
  GdkGeometry hints{};
  hints.min_width = o->min_width;
  hints.min_height = o->min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(g_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GdkRGBA background;
  if (gdk_rgba_parse(&background, o->background)) webkit_web_view_set_background_color(g_view, &background);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     g_view = nullptr;
                     g_window = nullptr;
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(g_view, o->url);
  gtk_widget_show_all(g_window);
  gtk_main();
  return 0;
}

void mwk_window_quit(void) { g_idle_add(quit_on_main, nullptr); }

void mwk_window_place(int width, int height, int x, int y) {
  g_idle_add(place_on_main, new Placement{width, height, x, y});
}

void mwk_window_eval(const char* script) { g_idle_add(eval_on_main, new std::string(script)); }

int mwk_window_clipboard_png(char** data, unsigned long* size) {
  if (!g_window) return 0;
  auto* request = new ImageRequest{};
  g_idle_add(read_image_on_main, request);
  std::unique_lock lock(request->mutex);
  if (!request->done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return request->done; })) {
    request->abandoned = true;
    return 0;
  }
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
  request->text = text;
  g_idle_add(set_clipboard_on_main, request);
  std::unique_lock lock(request->mutex);
  bool finished = request->done_cv.wait_for(lock, std::chrono::seconds(5), [&] { return request->done; });
  int ok = finished && request->ok ? 1 : 0;
  lock.unlock();
  // A request the main loop never ran is left to it rather than freed under its feet.
  if (finished) delete request;
  return ok;
}

}
