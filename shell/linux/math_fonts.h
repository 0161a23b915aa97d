// The equation and Chinese fonts documents made on Windows expect (Cambria Math, SimSun). Linux
// ships neither, so WPS draws equations with substitutes. When the office suite's own folders hold
// them, the teacher is asked once whether to install them for this user; nothing is installed
// without that answer, and the program ships no fonts of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/config.h"

namespace mwk::shell {

struct WantedFont {
  std::string file;        // as the suite names it; matched without regard to case
  std::string postscript;  // the face the system must know for the font to count as installed
};

inline const std::vector<WantedFont> MATH_FONTS = {{"Cambria.ttc", "CambriaMath"}, {"Simsun.ttc", "SimSun"}};

struct FontPlaces {
  std::vector<std::filesystem::path> suite_dirs;  // searched in order
  std::filesystem::path user_dir;                 // where fonts are installed for this user
};

// The WPS for Linux font folders below `root` (the file-system root; a test passes its own), and
// the user's font folder below `home`.
FontPlaces linux_font_places(const std::filesystem::path& home, const std::filesystem::path& root = "/");

// True when fontconfig knows a face with this PostScript name.
bool font_installed(const std::string& postscript);
// True when the file is a font (collection) one of whose faces has this PostScript name.
bool font_file_holds(const std::filesystem::path& file, const std::string& postscript);

class MathFonts {
 public:
  using InstalledCheck = std::function<bool(const std::string& postscript)>;
  // Asked after copying, so the new files are seen without a new session.
  using CacheRefresh = std::function<void(const std::filesystem::path& folder)>;

  MathFonts(Config& config, FontPlaces places, std::vector<WantedFont> wanted = MATH_FONTS,
            InstalledCheck installed = font_installed, CacheRefresh refresh = {});

  // {missing, can_enable, should_ask}: files by name; asking only when the equation font (the
  // first wanted) can be installed and the teacher has not answered yet.
  nlohmann::json status();
  // {copied}: file names copied into the user's folder; throws when a copy fails (the question
  // then stays unanswered and comes back).
  nlohmann::json enable();
  void decline();

 private:
  struct Found {
    WantedFont font;
    std::filesystem::path source;
  };
  std::vector<std::string> missing();
  std::vector<Found> can_enable(const std::vector<std::string>& missing);

  Config& config_;
  FontPlaces places_;
  std::vector<WantedFont> wanted_;
  InstalledCheck installed_;
  CacheRefresh refresh_;
};

}  // namespace mwk::shell
