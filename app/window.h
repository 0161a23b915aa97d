// The desktop window's C interface. The window lives in a module of its own
// (`mathwick-window.so`, WebKitGTK) that the entry loads only when a window opens, so a headless
// start never maps the ~170 toolkit libraries.
#pragma once

extern "C" {

struct MwkWindowOptions {
  const char* title;
  const char* url;
  int width, height, x, y;
  int min_width, min_height;
  const char* background;  // "#rrggbb" while the page loads
};

// Initialises the toolkit; 0 when there is no display.
int mwk_window_init(void);
// The work area of the primary monitor in points; 0 when it cannot be read.
int mwk_window_screen_size(int* width, int* height);
// Opens the window and runs the event loop until the window closes or quit is called.
int mwk_window_run(const MwkWindowOptions* options);
// Thread-safe: ends the event loop.
void mwk_window_quit(void);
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
