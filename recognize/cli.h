// `mathwick recognize IMAGE`: one recognition with the current settings, for support and scripts.
//
// Uses the same data folder, consent rule and fallbacks as the service. Prints the result record
// ({"latex", "engine", "note"}) as one line of JSON and returns 0, or prints the error reply
// ({"ok": false, "error", "hint", "code"}) and returns 1. A wrong command line prints the usage
// to `err` and returns 2.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "foundation/folders.h"

namespace mwk {

// `args` are the words after `recognize`.
int run_recognize(const std::vector<std::string>& args, mwk::Config& config, mwk::Folders& folders,
                  std::ostream& out, std::ostream& err);

}  // namespace mwk
