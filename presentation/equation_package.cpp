#include "presentation/equation_package.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "foundation/errors.h"

namespace mwk::presentation {
namespace {

using XmlDoc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

bool is_math(const xmlNode* node, const char* local) {
  return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         xmlStrEqual(node->ns->href, BAD_CAST MATH_NS) && xmlStrEqual(node->name, BAD_CAST local);
}

void collect_omaths(xmlNode* node, std::vector<xmlNode*>& out) {
  for (xmlNode* child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (is_math(child, "oMath")) {
      out.push_back(child);
    } else {
      collect_omaths(child, out);
    }
  }
}

std::string serialise(xmlDoc* doc, xmlNode* node) {
  std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buffer(xmlBufferCreate(), xmlBufferFree);
  xmlNodeDump(buffer.get(), doc, node, 0, 0);
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())), xmlBufferLength(buffer.get()));
}

// A zip failure as a plain runtime failure with libzip's own text.
[[noreturn]] void zip_failed(const std::string& what, zip_t* archive) {
  std::string detail = archive ? zip_strerror(archive) : "";
  throw std::runtime_error("公式文件" + what + "失败" + (detail.empty() ? "" : "：" + detail));
}

std::string unique_middle() {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char text[40];
  std::snprintf(text, sizeof text, "%012llx%04x", static_cast<unsigned long long>(random() & 0xffffffffffffULL),
                counter.fetch_add(1) & 0xffff);
  return text;
}

std::string read_member(zip_t* archive, zip_uint64_t index, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!file) zip_failed("模板读取", archive);
  std::string data(size, '\0');
  zip_int64_t got = zip_fread(file.get(), data.data(), size);
  if (got < 0 || static_cast<zip_uint64_t>(got) != size) zip_failed("模板读取", archive);
  return data;
}

void write_package(const std::filesystem::path& template_path, const std::filesystem::path& target,
                   const std::string& content) {
  int error = 0;
  zip_t* source = zip_open(template_path.c_str(), ZIP_RDONLY, &error);
  if (!source) throw std::runtime_error("打不开公式模板 " + template_path.filename().string());
  std::unique_ptr<zip_t, decltype(&zip_discard)> source_guard(source, zip_discard);
  zip_t* out = zip_open(target.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (!out) throw std::runtime_error("建不了公式文件 " + target.filename().string());

  bool replaced = false;
  zip_int64_t count = zip_get_num_entries(source, 0);
  try {
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(source, i, 0, &st) != 0) zip_failed("模板读取", source);
      std::string name = st.name;
      zip_source_t* data = nullptr;
      if (name == SLIDE_PART) {
        auto text = read_member(source, i, st.size);
        if (auto at = text.find(PLACEHOLDER); at != std::string::npos) {
          text.replace(at, std::char_traits<char>::length(PLACEHOLDER), content);
          replaced = true;
        }
        auto* copy = static_cast<char*>(std::malloc(text.size() ? text.size() : 1));
        std::memcpy(copy, text.data(), text.size());
        data = zip_source_buffer(out, copy, text.size(), 1);
        if (!data) std::free(copy);
      } else {
        // Members other than the slide are copied as stored, without inflating them again.
        data = zip_source_zip(out, source, i, ZIP_FL_COMPRESSED, 0, -1);
      }
      if (!data) zip_failed("写入", out);
      zip_int64_t added = zip_file_add(out, name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (added < 0) {
        zip_source_free(data);
        zip_failed("写入", out);
      }
      if (st.valid & ZIP_STAT_COMP_METHOD) zip_set_file_compression(out, added, st.comp_method, 0);
      if (st.valid & ZIP_STAT_MTIME) zip_file_set_mtime(out, added, st.mtime, 0);
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(source, i, 0, &opsys, &attributes) == 0) {
        zip_file_set_external_attributes(out, added, 0, opsys, attributes);
      }
    }
    if (!replaced) throw std::runtime_error("公式模板里没有公式占位符");
  } catch (...) {
    zip_discard(out);
    throw;
  }
  if (zip_close(out) != 0) {
    std::string detail = zip_strerror(out);
    zip_discard(out);
    throw std::runtime_error("公式文件写入失败：" + detail);
  }
}

}  // namespace

std::string equation_content(const std::string& omml) {
  XmlDoc doc(xmlReadMemory(omml.data(), static_cast<int>(omml.size()), "omml.xml", "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE),
             xmlFreeDoc);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root) throw BadInput("公式转换结果不是合法的 XML", "换一种写法再试");
  std::vector<xmlNode*> omaths;
  if (root->name && xmlStrEqual(root->name, BAD_CAST "oMath")) {
    omaths.push_back(root);
  } else {
    collect_omaths(root, omaths);
  }
  if (omaths.empty()) throw BadInput("公式转换结果里没有 Office 公式", "检查 LaTeX 写法");
  std::string joined;
  for (xmlNode* omath : omaths) {
    for (xmlNode* child = omath->children; child; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) joined += serialise(doc.get(), child);
    }
  }
  return joined;
}

std::filesystem::path build_equation_pptx(const std::string& omml, const std::filesystem::path& template_path,
                                          const std::filesystem::path& folder, TempFiles& files) {
  auto content = equation_content(omml);
  std::filesystem::create_directories(folder);
  std::filesystem::path target;
  for (int attempt = 0;; ++attempt) {
    target = folder / (std::string(PACKAGE_PREFIX) + unique_middle() + ".pptx");
    if (!std::filesystem::exists(target)) break;
    if (attempt > 16) throw std::runtime_error("建不了公式文件：临时文件名用尽");
  }
  files.add(target);
  try {
    write_package(template_path, target, content);
  } catch (...) {
    files.remove(target);
    throw;
  }
  return target;
}

}  // namespace mwk::presentation
