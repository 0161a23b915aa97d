/*
 * Finds the wanted fonts that fontconfig does not know, locates each in the office suite's
 * folders, and copies them into the user's font folder on request. missing() lists the absent
 * files by name, and can_enable() maps those names to a verified source in the first folder
 * holding one. status() and enable() recompute both on every call, so they follow what is on disk
 * now. The teacher's answer lives under the config key "mac_font_prompt": enable() and decline()
 * write it, status() reads it.
 */
#include "shell/linux/math_fonts.h"

#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>

#include <algorithm>
#include <system_error>

#include "foundation/log.h"
#include "foundation/text.h"

namespace mwk::shell {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("mwk.fonts"); }

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 valid for std::tolower.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The file of that name in the folder, whatever its case (the suite's packages differ).
std::optional<fs::path> file_in(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (lower(it->path().filename().string()) == lower(name) && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

}  // namespace

FontPlaces linux_font_places(const fs::path& home, const fs::path& root) {
  // The parts are relative: an absolute part would make `root /` drop the root.
  return {{root / "opt/kingsoft/wps-office/office6/fonts", root / "opt/kingsoft/wps-office/resource/fonts",
           root / "usr/share/fonts/wps-office"},
          home / ".local/share/fonts"};
}

bool font_installed(const std::string& postscript) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscript.c_str()));
  FcObjectSet* fields = FcObjectSetBuild(FC_POSTSCRIPT_NAME, nullptr);
  // A null configuration means the current one; any face with that PostScript name counts as
  // installed.
  FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
  bool found = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  return found;
}

bool font_file_holds(const fs::path& file, const std::string& postscript) {
  const auto* name = reinterpret_cast<const FcChar8*>(file.c_str());
  int faces = 0;
  // Index 0 is always queried, and its count (capped at 64) sets how many faces follow. For a .ttc
  // with 3 faces, index 0 sets faces to 3, and indexes 1 and 2 are then checked. A file fontconfig
  // cannot read returns false at once.
  for (int index = 0; index == 0 || index < faces; ++index) {
    int count = 0;
    FcPattern* face = FcFreeTypeQuery(name, index, nullptr, &count);
    if (!face) return false;
    faces = std::min(count, 64);
    FcChar8* face_name = nullptr;
    bool match = FcPatternGetString(face, FC_POSTSCRIPT_NAME, 0, &face_name) == FcResultMatch &&
                 postscript == reinterpret_cast<const char*>(face_name);
    FcPatternDestroy(face);
    if (match) return true;
  }
  return false;
}

MathFonts::MathFonts(Config& config, FontPlaces places, std::vector<WantedFont> wanted, InstalledCheck installed,
                     CacheRefresh refresh)
    : config_(config), places_(std::move(places)), wanted_(std::move(wanted)), installed_(std::move(installed)),
      refresh_(std::move(refresh)) {}

std::vector<std::string> MathFonts::missing() {
  std::vector<std::string> out;
  for (const auto& font : wanted_) {
    if (!installed_(font.postscript)) out.push_back(font.file);
  }
  return out;
}

// Results follow the order of wanted_, not of missing. A font with no verified file in any suite
// folder is left out.
std::vector<MathFonts::Found> MathFonts::can_enable(const std::vector<std::string>& missing) {
  std::vector<Found> out;
  for (const auto& font : wanted_) {
    if (std::find(missing.begin(), missing.end(), font.file) == missing.end()) continue;
    for (const auto& folder : places_.suite_dirs) {
      // A file of the right name that is not that font (damaged, or something else) is never copied.
      if (auto source = file_in(folder, font.file); source && font_file_holds(*source, font.postscript)) {
        out.push_back({font, *source});
        break;
      }
    }
  }
  return out;
}

nlohmann::json MathFonts::status() {
  auto absent = missing();
  auto available = can_enable(absent);
  nlohmann::json names = nlohmann::json::array();
  for (const auto& found : available) names.push_back(found.font.file);
  bool answered = config_.load().contains("mac_font_prompt");
  // For example, with wanted {Cambria, Simsun} and Cambria already installed, front() is Simsun
  // and no question is asked. Only the key's presence matters, whichever answer it holds.
  bool equation_font = !wanted_.empty() && !available.empty() && available.front().font.file == wanted_.front().file;
  return {{"missing", absent}, {"can_enable", names}, {"should_ask", equation_font && !answered}};
}

nlohmann::json MathFonts::enable() {
  auto available = can_enable(missing());
  // Targets that already exist are skipped, so a second run never overwrites them. A failed copy
  // throws before the answer is saved. Copying the timestamp is best effort, and its errors are
  // ignored.
  fs::create_directories(places_.user_dir);
  nlohmann::json copied = nlohmann::json::array();
  std::string copied_names;
  for (const auto& found : available) {
    fs::path target = places_.user_dir / found.font.file;
    if (fs::exists(target)) continue;
    fs::copy_file(found.source, target);
    std::error_code ignored;
    fs::last_write_time(target, fs::last_write_time(found.source, ignored), ignored);
    copied.push_back(found.font.file);
    copied_names += (copied_names.empty() ? "" : ", ") + found.font.file;
  }
  config_.save({{"mac_font_prompt", "enabled"}});
  logger()->info("已启用 WPS 自带的字体：{}", copied_names.empty() ? "（都已存在）" : copied_names);
  // The cache is refreshed only when something was copied. A refresh failure is logged, and the
  // copied list is still returned.
  if (!copied.empty() && refresh_) {
    try {
      refresh_(places_.user_dir);
    } catch (const std::exception& failure) {
      logger()->warn("刷新字体缓存没成功：{}", failure.what());
    }
  }
  return {{"copied", copied}};
}

void MathFonts::decline() { config_.save({{"mac_font_prompt", "declined"}}); }

}  // namespace mwk::shell
