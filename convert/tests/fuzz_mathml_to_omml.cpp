// libFuzzer target: MathML text from anywhere into the OMML converter. Input that is not XML
// fails with WrongForm; everything else converts, and the directly written OMML text must be
// byte-equal to libxml2's serialisation of the converter's libxml2 tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "convert/mathml_normalize.h"
#include "convert/mathml_to_omml.h"
#include "convert/xml_util.h"
#include "foundation/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string mathml(reinterpret_cast<const char*>(data), size);
  mwk::xml::Document doc;
  try {
    doc = mwk::xml::parse(mathml, "MathML");
  } catch (const mwk::WrongForm&) {
    return 0;
  }
  xmlNode* root = mwk::xml::root_of(doc);
  if (size % 2 == 0) mwk::normalize_mathml_tree(root);
  std::string direct = mwk::mathml_tree_to_omml_string(root);
  mwk::xml::Document omml = mwk::mathml_tree_to_omml(root);
  if (direct != mwk::xml::serialize(mwk::xml::root_of(omml))) std::abort();
  if (direct != mwk::serialize_omml(omml)) std::abort();
  return 0;
}
