// libFuzzer target for the writer document reader: any text through the flat OPC reader, the
// paragraph walk (equations, fields, pictures, drawings), tables, labels, rows and the header and
// footer must end in a model or in NotReady, never a crash, a hang or a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docview/docx_content.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto result = mwk::docview::parse(text, mwk::docview::default_omml_converter());
    (void)result.content->header_footer();
    (void)result.blocks.dump(-1, ' ', false, mwk::docview::Json::error_handler_t::replace);
  } catch (const mwk::NotReady&) {
  }
  return 0;
}
