// Reading a ZIP package back in tests: member names in order, their text, their settings.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mwk::presentation::testing {

struct Member {
  std::string name;
  std::string text;
  zip_uint16_t method;
  time_t mtime;
};

inline std::vector<Member> read_members(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) throw std::runtime_error("not a zip: " + path.string());
  std::vector<Member> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    std::string text(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    zip_fread(file, text.data(), st.size);
    zip_fclose(file);
    out.push_back({st.name, text, st.comp_method, st.mtime});
  }
  zip_discard(archive);
  return out;
}

inline std::string member_text(const std::filesystem::path& path, const std::string& name) {
  for (auto& m : read_members(path)) {
    if (m.name == name) return m.text;
  }
  throw std::runtime_error("no member " + name);
}

// Writes a package of (name, text, stored?) members.
inline void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (auto& [name, text] : members) {
    auto* copy = static_cast<char*>(malloc(text.size() + 1));
    memcpy(copy, text.data(), text.size());
    zip_source_t* source = zip_source_buffer(archive, copy, text.size(), 1);
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(archive, index, name.find(".bin") != std::string::npos ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    zip_file_set_mtime(archive, index, 1700000000 + static_cast<time_t>(index) * 60, 0);
  }
  zip_close(archive);
}

}  // namespace mwk::presentation::testing
