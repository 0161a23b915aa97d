// The desktop window's C interface. The window lives in a module of its own
// (`mathwick-window.so`, WebKitGTK) that the entry loads only when a window opens, so a headless
// start never maps the ~170 toolkit libraries.
#pragma once

extern "C" {

struct MwkTrayOptions {
  const char* icon_dir;    // folder holding `<icon_name>.svg`
  const char* icon_name;
  const char* show_label;  // "显示 Mathwick"
  const char* quit_label;  // "退出"
};

struct MwkWindowOptions {
  const char* title;
  const char* url;
  int width, height, x, y;
  int min_width, min_height;
  const char* background;      // "#rrggbb" while the page loads
  const MwkTrayOptions* tray;  // null: no tray icon
  // Receives the window's own log lines (level 0 info, 1 warning); may be null.
  void (*log)(int level, const char* line);
};

// Initialises the toolkit; 0 when there is no display.
int mwk_window_init(void);

enum MwkInstance {
  MWK_INSTANCE_NO_BUS = -1,  // no session bus: the caller asks the running service itself
  MWK_INSTANCE_PRIMARY = 0,  // this process owns the application name from now on
  MWK_INSTANCE_REMOTE = 1,   // another process owns it and has been asked to do the action
};
// Claims the application's name on the session bus. When another process already holds it, asks
// that process to show its window (`action` "show") or to quit ("quit") and returns
// MWK_INSTANCE_REMOTE. The primary answers those requests once its window runs.
int mwk_window_claim_instance(const char* application_id, const char* action);

// The work area of the primary monitor in points; 0 when it cannot be read.
int mwk_window_screen_size(int* width, int* height);
// Opens the window and runs the event loop until quit is called (through mwk_window_quit, the
// tray's "退出" or a second start asking for it). Closing the window only hides it: the service
// behind it keeps serving the tablet.
int mwk_window_run(const MwkWindowOptions* options);
// Thread-safe: ends the event loop.
void mwk_window_quit(void);
// Thread-safe: shows the window (again) and brings it to the front; 0 when no window runs.
int mwk_window_show(void);
// Thread-safe: resizes and moves the window.
void mwk_window_place(int width, int height, int x, int y);
// Thread-safe: runs a script in the page.
void mwk_window_eval(const char* script);
// Thread-safe: the clipboard's image as PNG bytes in `*data` (free with mwk_window_free), 0 when
// the clipboard holds no image or no window runs.
int mwk_window_clipboard_png(char** data, unsigned long* size);
void mwk_window_free(char* data);
// Thread-safe: puts text on the clipboard through the window's toolkit; 0 when no window runs.
int mwk_window_set_clipboard_text(const char* text);
}
