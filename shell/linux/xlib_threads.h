// Several threads of the service use Xlib (the hotkeys, the mirror on request threads, the window),
// each with a connection of its own; Xlib's shared state is made thread-safe once, at the very start
// of the program, before any other Xlib call.
#pragma once

namespace mwk::shell {

void make_xlib_thread_safe();

}  // namespace mwk::shell
