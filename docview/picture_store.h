// The pictures of one parsed document, by key: media parts and vector drawing descriptions.
//
// Keys depend only on bytes, so the same picture gets the same key in every build:
//   m<16 hex of MD5(bytes)>[_c<l>_<t>_<r>_<b>]   a media part, with its crop when cropped
//   v<16 hex of MD5(description text)>           a vector drawing; the text is the description as
//                                                sorted-key JSON (see description_text)
// A key is stored once. The store belongs to one build until it is published.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mwk::docview {

// Crop sides in thousandths of a percent (100000 = the whole side).
struct Crop {
  long long left = 0, top = 0, right = 0, bottom = 0;
  bool any() const { return left != 0 || top != 0 || right != 0 || bottom != 0; }
};

struct StoredPicture {
  std::string part_name;  // VECTOR_PART for drawing descriptions
  std::string bytes;
  Crop crop;
};

// The part name of vector descriptions; package part names always start with '/'.
inline constexpr const char* VECTOR_PART = "#vector-drawing";

class PictureStore {
 public:
  std::string add_media(const std::string& part_name, const std::string& bytes, const Crop& crop);
  std::string add_vector(const nlohmann::ordered_json& description);

  const std::map<std::string, StoredPicture>& pictures() const { return pictures_; }

 private:
  std::map<std::string, StoredPicture> pictures_;
  std::map<std::string, std::string> digest_by_part_;  // MD5 prefix of each media part met
};

// JSON text with object keys sorted, ", " and ": " as separators and non-ASCII characters as
// themselves (UTF-8): the one serialisation the drawing keys are computed from.
std::string description_text(const nlohmann::ordered_json& value);

}  // namespace mwk::docview
