// An environment for tests: a plain map instead of the process's variables.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/folders.h"

namespace mwk::testing {

struct EnvMap {
  std::shared_ptr<std::map<std::string, std::string>> vars = std::make_shared<std::map<std::string, std::string>>();

  void set(const std::string& k, const std::string& v) { (*vars)[k] = v; }
  void unset(const std::string& k) { vars->erase(k); }
  EnvLookup lookup() const {
    auto v = vars;
    return [v](const std::string& k) -> std::optional<std::string> {
      auto it = v->find(k);
      if (it == v->end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
  }
};

}  // namespace mwk::testing
