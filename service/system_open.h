// Opens an address or a folder with the desktop's opener program (for example `xdg-open`) as a
// child process: the target is its one argument, never a shell command line.
#pragma once

#include <string>

namespace mwk::service {

// Starts `opener target` from the search path and reaps it in the background. Throws
// std::system_error when the program cannot be started. A target that begins with "-" is refused
// (std::invalid_argument): the opener would read it as an option.
void open_with(const std::string& opener, const std::string& target);

}  // namespace mwk::service
