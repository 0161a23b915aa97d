// Reads a QR code the way a tablet camera would: zbarimg (Debian's zbar-tools) on the PNG bytes.
#pragma once

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace mwk::testing {

// The decoded text; throws when zbarimg is missing or finds no code.
inline std::string decode_qr_png(const std::string& png) {
  TempDir dir;
  auto file = dir / "code.png";
  std::ofstream(file, std::ios::binary) << png;
  // zbarimg also chatters about D-Bus on stderr; only the data goes to stdout.
  std::string command = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run zbarimg");
  std::string out;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("zbarimg found no code (status " + std::to_string(status) + ")");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace mwk::testing
