/*
 * Makes Xlib usable from several threads through XInitThreads.
 */
#include "shell/linux/xlib_threads.h"

#include <X11/Xlib.h>

namespace mwk::shell {

void make_xlib_thread_safe() { XInitThreads(); }

}  // namespace mwk::shell
