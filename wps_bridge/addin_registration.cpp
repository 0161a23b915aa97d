#include "wps_bridge/addin_registration.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/folders.h"
#include "foundation/log.h"

namespace fs = std::filesystem;

namespace mwk::wps_bridge {
namespace {

auto logger() { return log::get("mwk.addin"); }

const char* const LEGACY_NAMES[] = {"mwkoffline", "mwkspikewpp", "mwkspikewps"};

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

std::string attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return "";
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool is_ours_or_legacy(const std::string& name) {
  for (const char* legacy : LEGACY_NAMES) {
    if (name == legacy) return true;
  }
  return name.rfind(ADDIN_NAME, 0) == 0;
}

std::optional<std::string> read_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_executable_file(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  return !ec && fs::is_regular_file(status) && (status.permissions() & fs::perms::others_exec) != fs::perms::none;
}

// Each program loads the add-in from its own folder, which is how the add-in knows where it runs.
std::string addin_url(int port, const std::string& type) {
  return "http://127.0.0.1:" + std::to_string(port) + "/wpsbridge/addin/" + type + "/";
}

Doc parse_list(const std::string& text, const char* file) {
  Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), file, nullptr,
                        XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root || std::string(reinterpret_cast<const char*>(root->name)) != "jsplugins") return nullptr;
  return doc;
}

}  // namespace

RegistrationPlace this_system() {
  RegistrationPlace place;
  place.platform = RegistrationPlace::Platform::linux_desktop;
  auto home = process_env("HOME");
  place.home = home ? fs::path(*home) : fs::path();
  if (auto path = process_env("PATH")) {
    std::stringstream folders(*path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
      if (!folder.empty()) place.search_path.emplace_back(folder);
    }
  }
  return place;
}

bool wps_installed(const RegistrationPlace& place) {
  std::error_code ec;
  if (place.platform == RegistrationPlace::Platform::macos) {
    return fs::is_directory(place.system_root / "Applications/wpsoffice.app", ec) ||
           (!place.home.empty() && fs::is_directory(place.home / "Applications/wpsoffice.app", ec));
  }
  if (fs::is_directory(place.system_root / "opt/kingsoft/wps-office", ec)) return true;
  for (const auto& folder : place.search_path) {
    if (is_executable_file(folder / "wps") || is_executable_file(folder / "wpp")) return true;
  }
  return false;
}

std::vector<fs::path> list_folders(const RegistrationPlace& place) {
  const auto& home = place.home;
  if (place.platform == RegistrationPlace::Platform::macos) {
    auto data = home / "Library/Containers/com.kingsoft.wpsoffice.mac/Data";
    return {data / ".kingsoft/wps/jsaddons", data / ".local/share/Kingsoft/wps/jsaddons", home / ".kingsoft/wps/jsaddons",
            home / ".local/share/Kingsoft/wps/jsaddons"};
  }
  return {home / ".kingsoft/wps/jsaddons", home / ".local/share/Kingsoft/wps/jsaddons"};
}

bool list_registers(const std::string& text, int port) {
  Doc doc = parse_list(text, "list.xml");
  if (!doc) return false;
  int found = 0;
  for (xmlNode* child = xmlDocGetRootElement(doc.get())->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    for (const char* type : {"wpp", "wps"}) {
      if (attribute(child, "name") == std::string(ADDIN_NAME) + "_" + type && attribute(child, "type") == type &&
          attribute(child, "url") == addin_url(port, type)) {
        ++found;
      }
    }
  }
  return found == 2;
}

std::string build_list(const std::optional<std::string>& current, int port, bool* unreadable, const AddinList& list) {
  if (unreadable) *unreadable = false;
  Doc doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  xmlNode* root = xmlNewNode(nullptr, reinterpret_cast<const xmlChar*>("jsplugins"));
  xmlDocSetRootElement(doc.get(), root);

  if (current) {
    Doc old = parse_list(*current, list.file);
    if (!old) {
      if (unreadable) *unreadable = true;
    } else {
      for (xmlNode* child = xmlDocGetRootElement(old.get())->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || is_ours_or_legacy(attribute(child, "name"))) continue;
        xmlAddChild(root, xmlDocCopyNode(child, doc.get(), 1));
      }
    }
  }
  for (const char* type : {"wpp", "wps"}) {
    std::string url = addin_url(port, type);
    xmlNode* entry = xmlNewChild(root, nullptr, reinterpret_cast<const xmlChar*>("jspluginonline"), nullptr);
    std::string name = std::string(ADDIN_NAME) + "_" + type;
    xmlNewProp(entry, reinterpret_cast<const xmlChar*>("name"), reinterpret_cast<const xmlChar*>(name.c_str()));
    xmlNewProp(entry, reinterpret_cast<const xmlChar*>("type"), reinterpret_cast<const xmlChar*>(type));
    xmlNewProp(entry, reinterpret_cast<const xmlChar*>("url"), reinterpret_cast<const xmlChar*>(url.c_str()));
    if (list.enable_dev) {
      xmlNewProp(entry, reinterpret_cast<const xmlChar*>("enable"), reinterpret_cast<const xmlChar*>("enable_dev"));
    }
  }
  xmlBuffer* buffer = xmlBufferCreate();
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", XML_SAVE_NO_DECL);
  xmlSaveDoc(save, doc.get());
  xmlSaveClose(save);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  xmlBufferFree(buffer);
  return text;
}

std::vector<fs::path> install(int port, const RegistrationPlace& place) {
  std::vector<fs::path> written;
  if (!wps_installed(place)) {
    logger()->info("没找到 WPS，不登记加载项");
    return written;
  }
  for (const auto& folder : list_folders(place)) {
    std::error_code ec;
    // The folder itself, or the suite's own folder two levels up, shows this edition uses it.
    if (!fs::is_directory(folder, ec) && !fs::is_directory(folder.parent_path().parent_path(), ec)) continue;
    for (const auto& list : ADDIN_LISTS) {
      auto file = folder / list.file;
      auto current = read_text(file);
      bool unreadable = false;
      std::string text = build_list(current, port, &unreadable, list);
      if (unreadable) logger()->warn("WPS 的 {} 解析不了，重写：{}", list.file, file.string());
      if (current && *current == text) continue;
      try {
        fs::create_directories(folder);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("写入失败");
        logger()->info("已登记 WPS 加载项：{} → {}", file.string(), addin_url(port, "wpp|wps"));
        written.push_back(file);
      } catch (const std::exception& e) {
        logger()->warn("写 WPS 加载项清单失败：{}", file.string());
        logger()->debug("{}", e.what());
      }
    }
  }
  return written;
}

}  // namespace mwk::wps_bridge
