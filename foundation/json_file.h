// Atomic JSON files: written as `path.tmp`, forced to disk, the old file kept as `path.bak`, then
// renamed into place; read with a fall-back to the backup. All writes of the process are
// serialised by one lock.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace mwk {

enum class JsonKind { any, object, array };

// Throws the I/O or serialisation failure; the previous file stays readable.
void write_json_atomic(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The main file's value, else the backup's, else `fallback`. Never throws.
nlohmann::ordered_json read_json(const std::filesystem::path& path,
                                 const nlohmann::ordered_json& fallback,
                                 JsonKind expect = JsonKind::any);

// UTF-8 text of a value as the files hold it: indented by 2, non-ASCII kept, invalid UTF-8
// replaced.
std::string dump_json_file_text(const nlohmann::ordered_json& value);

}  // namespace mwk
