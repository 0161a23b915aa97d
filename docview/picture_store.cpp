/*
 * Gives each picture a key computed from its bytes and keeps the first picture stored under each
 * key. add_media hashes a media part's bytes and appends the crop sides when any is set. It caches
 * the digest by part name, so later calls for the same part name reuse the first digest.
 * add_vector turns a JSON description into canonical sorted-key text and hashes that text.
 */
#include "docview/picture_store.h"

#include "foundation/digest.h"

#include <algorithm>
#include <vector>

namespace mwk::docview {

namespace {

// Objects are written with keys in byte order at every depth, while arrays keep their order:
// {"b":1,"a":[2]} gives {"a": [2], "b": 1}.
void write_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      std::vector<const std::string*> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
      std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
      out += '{';
      bool first = true;
      for (const std::string* key : keys) {
        if (!first) out += ", ";
        first = false;
        // Dumping the key as a JSON string gives the quotes and escapes; ensure_ascii false keeps
        // non-ASCII as UTF-8, and invalid UTF-8 is replaced rather than thrown.
        out += nlohmann::ordered_json(*key).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        out += ": ";
        write_value(out, value.at(*key));
      }
      out += '}';
      return;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        write_value(out, element);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

std::string description_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string PictureStore::add_media(const std::string& part_name, const std::string& bytes, const Crop& crop) {
  auto digest = digest_by_part_.find(part_name);
  if (digest == digest_by_part_.end()) {
    // 16 hex digits keep the first 64 bits of the MD5.
    digest = digest_by_part_.emplace(part_name, md5_hex(bytes).substr(0, 16)).first;
  }
  std::string key = "m" + digest->second;
  // An uncropped picture has no suffix; left 5000 with the other sides 0 gives
  // "m<hex>_c5000_0_0_0".
  if (crop.any()) {
    key += "_c" + std::to_string(crop.left) + "_" + std::to_string(crop.top) + "_" + std::to_string(crop.right) +
           "_" + std::to_string(crop.bottom);
  }
  // An existing entry is kept as it is.
  if (!pictures_.count(key)) pictures_.emplace(key, StoredPicture{part_name, bytes, crop});
  return key;
}

std::string PictureStore::add_vector(const nlohmann::ordered_json& description) {
  std::string text = description_text(description);
  std::string key = "v" + md5_hex(text).substr(0, 16);
  if (!pictures_.count(key)) pictures_.emplace(key, StoredPicture{VECTOR_PART, std::move(text), {}});
  return key;
}

}  // namespace mwk::docview
