#include "convert/docx_equations.h"

#include <memory>

#include <zip.h>

#include "convert/eq_field.h"
#include "convert/omml_to_latex.h"
#include "convert/omml_xml.h"
#include "convert/omml_xml_tree.h"
#include "foundation/errors.h"

namespace mwk {

namespace {

using omml_xml::Node;
using omml_xml::Ns;

struct ArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Complex fields (`w:fldChar` begin … `w:instrText` … separate/end) may nest; each open field
// collects its instruction text until its result starts.
struct OpenField {
  std::string instruction;
  bool finished = false;
};

class EquationCollector : public omml_xml::DocumentVisitor {
 public:
  std::vector<DocumentEquation> take() { return std::move(found_); }

  void element(const Node* element) override {
    if (element->is(Ns::omml, "oMath")) {
      found_.push_back({DocumentEquation::Source::omml, omml_node_to_latex(element), true});
      return;
    }
    if (element->is(Ns::word, "fldSimple")) {
      std::string instruction;
      if (omml_xml::attribute(element, "instr", Ns::word, instruction)) add_field(instruction);
      return;
    }
    if (element->is(Ns::word, "fldChar")) {
      std::string type;
      omml_xml::attribute(element, "fldCharType", Ns::word, type);
      if (type == "begin") {
        fields_.push_back({});
      } else if ((type == "separate" || type == "end") && !fields_.empty()) {
        finish(fields_.back());
        if (type == "end") fields_.pop_back();
      }
      return;
    }
    if (element->is(Ns::word, "instrText")) {
      if (!fields_.empty() && !fields_.back().finished) fields_.back().instruction += omml_xml::direct_text(element);
    }
  }

 private:
  void finish(OpenField& field) {
    if (field.finished) return;
    field.finished = true;
    add_field(field.instruction);
  }

  void add_field(const std::string& instruction) {
    const FieldConversion conversion = convert_field(instruction);
    if (conversion.kind == FieldConversion::Kind::none) return;
    found_.push_back({DocumentEquation::Source::eq_field, conversion.text,
                      conversion.kind == FieldConversion::Kind::math});
  }

  std::vector<DocumentEquation> found_;
  std::vector<OpenField> fields_;
};

}  // namespace

std::string read_package_member(const std::filesystem::path& package, const std::string& member,
                                std::size_t max_bytes) {
  int error_code = 0;
  std::unique_ptr<zip_t, ArchiveClose> archive(zip_open(package.c_str(), ZIP_RDONLY, &error_code));
  if (!archive) {
    throw BadInput("无法打开文档: " + package.filename().string(), "请确认文件存在且是 .docx 文档");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive.get(), member.c_str(), 0, &stat) != 0) {
    throw BadInput("文档中缺少 " + member, "请确认文件是 Word 文档 (.docx)");
  }
  if ((stat.valid & ZIP_STAT_SIZE) && stat.size > max_bytes) {
    throw BadInput("文档内容过大: " + member, "请拆分文档后再试");
  }
  std::unique_ptr<zip_file_t, FileClose> file(zip_fopen(archive.get(), member.c_str(), 0));
  if (!file) throw BadInput("无法读取文档中的 " + member, "文档可能已损坏");
  std::string bytes;
  if (stat.valid & ZIP_STAT_SIZE) bytes.reserve(static_cast<std::size_t>(stat.size));
  char buffer[1 << 16];
  while (true) {
    const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) throw BadInput("无法读取文档中的 " + member, "文档可能已损坏");
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The size in the directory may lie; the data decides.
    if (bytes.size() > max_bytes) throw BadInput("文档内容过大: " + member, "请拆分文档后再试");
  }
  return bytes;
}

std::vector<DocumentEquation> equations_in_document_xml(std::string_view document_xml,
                                                       omml_xml::DocumentReader reader) {
  EquationCollector collector;
  omml_xml::scan_document(document_xml, collector, reader);
  return collector.take();
}

std::vector<DocumentEquation> docx_equations(const std::filesystem::path& docx) {
  return equations_in_document_xml(read_package_member(docx, "word/document.xml"));
}

}  // namespace mwk
