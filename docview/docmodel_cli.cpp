/*
 * Runs the docmodel command: it parses the arguments, reads the file whole, builds a Package from
 * ZIP or flat OPC bytes, walks it with DocxContent and prints one JSON model on out. Once the
 * arguments are accepted, any exception becomes a failure reply on out with status 1. Usage errors
 * go to err with status 2.
 */
#include "docview/docmodel_cli.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "docview/docx_content.h"
#include "docview/render/metafile.h"
#include "docview/render/vector_shape.h"
#include "foundation/errors.h"

namespace mwk::docview {

namespace {

// This is the same 512 MiB as the default text limit of PackageLimits, and it is checked against
// the file size before any byte is read.
constexpr std::uintmax_t MAX_INPUT_BYTES = 512u << 20;

// A missing or unstatable file and an oversized one are both refused before the file is opened,
// and the messages carry only the file name.
std::string read_input(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw BadInput("找不到文档：" + path.filename().string(), "请检查文件路径");
  if (size > MAX_INPUT_BYTES) throw BadInput("文档太大了", "请拆分文档后再试");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BadInput("无法打开文档：" + path.filename().string(), "请检查文件的读取权限");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Worked: "/word/media/image1.PNG" gives "png" and "pic.j-p" gives "j_p". No dot, a trailing dot
// or an extension longer than five characters ("x.abcdef") gives "bin".
std::string extension_of(const std::string& part_name) {
  const auto name = std::filesystem::path(part_name).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 6) return "bin";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

// The stream state is tested once, after the write, so a file that failed to open also ends in the
// throw.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw BadInput("无法写入图片：" + path.string(), "请检查输出文件夹的写入权限");
}

// One listing entry per picture; with a folder, the picture is written there.
Json picture_listing(const PictureStore& store, const std::optional<std::filesystem::path>& folder) {
  Json pictures = Json::array();
  for (const auto& [key, picture] : store.pictures()) {
    const bool vector = picture.part_name == VECTOR_PART;
    Json entry{{"key", key}, {"part", vector ? Json() : Json(picture.part_name)}, {"bytes", picture.bytes.size()}};
    if (vector) entry["kind"] = "drawing";
    else if (metafile::looks_like_metafile(picture.part_name, picture.bytes)) entry["kind"] = "metafile";
    else entry["kind"] = "media";
    if (folder) {
      std::optional<std::string> png;
      std::string file_name;
      if (vector) {
        // A drawing that fails to render is listed as not_shown instead of failing the whole run.
        // The metafile render has no such guard, so anything it throws reaches run_docmodel's
        // handler.
        try {
          png = vector_shape::render_png(picture.bytes);
        } catch (const std::exception&) {
          png.reset();
        }
      } else if (entry["kind"] == "metafile") {
        png = metafile::render_png(picture.bytes);
      }
      if (vector || entry["kind"] == "metafile") {
        if (png) {
          file_name = key + ".png";
          write_file(*folder / file_name, *png);
        } else {
          entry["not_shown"] = true;
        }
      } else {
        file_name = key + "." + extension_of(picture.part_name);
        write_file(*folder / file_name, picture.bytes);
      }
      if (!file_name.empty()) entry["file"] = file_name;
    }
    pictures.push_back(std::move(entry));
  }
  return pictures;
}

}  // namespace

// Worked: ["a.docx", "--pictures", "out"] sets both. A second file name, an unknown option, an
// empty argument or a trailing "--pictures" with no value clears input and ends in the usage text.
int run_docmodel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::optional<std::filesystem::path> input, folder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--pictures" && i + 1 < args.size()) {
      folder = args[++i];
    } else if (!args[i].empty() && args[i][0] != '-' && !input) {
      input = args[i];
    } else {
      input.reset();
      break;
    }
  }
  if (!input) {
    err << "用法：mathwick docmodel FILE [--pictures DIR]   （FILE 是 .docx 或扁平 XML 文档）\n";
    return 2;
  }
  try {
    const std::string bytes = read_input(*input);
    // Bytes that begin with the ZIP local-header signature are read as a .docx, and anything else
    // as flat OPC text.
    Package package = bytes.rfind("PK\x03\x04", 0) == 0 ? Package::from_docx_bytes(bytes) : Package::from_flat_opc(bytes);
    DocxContent content(std::move(package), default_omml_converter());
    Json model{{"ok", true}};
    // blocks() must run before com_paragraphs(), because blocks() is what sets that count.
    model["blocks"] = content.blocks();
    model["page_pt"] = content.page_pt();
    model["default_sz"] = content.default_sz();
    model["page_h_pt"] = page_text_height_pt(content.package());
    model["com_paragraphs"] = content.com_paragraphs();
    Json header_footer = content.header_footer();
    model["header"] = header_footer.value("header", Json::array());
    model["footer"] = header_footer.value("footer", Json::array());
    if (folder) {
      std::error_code error;
      std::filesystem::create_directories(*folder, error);
      if (error) throw BadInput("无法创建图片文件夹：" + folder->string(), "请检查路径和写入权限");
    }
    model["pictures"] = picture_listing(content.images(), folder);
    out << model.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return 0;
  } catch (const std::exception& e) {
    // Failures go to out as a JSON reply, the same channel a success uses, rather than to err.
    out << friendly(e).reply().dump() << "\n";
    return 1;
  }
}

}  // namespace mwk::docview
