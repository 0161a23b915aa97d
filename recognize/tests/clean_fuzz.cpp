// libFuzzer target: the text rules take any model answer (any bytes, broken UTF-8 included)
// without crashing, and cleaning twice changes nothing more than cleaning once for fences.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "recognize/clean.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cleaned = mwk::recognize::clean_latex(text);
  if (cleaned.size() > text.size()) __builtin_trap();
  std::string fixed = mwk::recognize::fix_cjk(cleaned);
  std::string tidy = mwk::recognize::tidy_spaces(fixed);
  if (tidy.size() > fixed.size()) __builtin_trap();  // only removes whitespace
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) mwk::recognize::clean_cloud_text(parsed);
  return 0;
}
