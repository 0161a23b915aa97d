// The service's own state in a temporary folder, for the route tests: folders, settings, history,
// the context the routes share and the guard, with no environment variables.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/lifecycle.h"
#include "tests/support/temp_dir.h"

namespace mwk::service {

struct ServiceStateFixture : ::testing::Test {
  static std::optional<std::string> no_environment(const std::string&) { return std::nullopt; }

  testing::TempDir dir;
  Folders folders{{Platform::linux_desktop, RunMode::packaged, dir / "home", dir / "prog", no_environment},
                  dir / "res", dir / "tmp"};
  Config config{dir / "config.json", no_environment};
  History history{dir / "history.json"};
  ServiceContext context{folders, config, history};
  Guard guard{config, [this] { return context.port.load(); }};
};

}  // namespace mwk::service
