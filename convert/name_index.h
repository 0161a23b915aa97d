// A read-only index from names to entries of a static table, for the converter's hot lookups.
//
// Open addressing over a power-of-two table with FNV-1a hashing: a lookup hashes the name once
// and compares a few candidates, with no division and no allocation. The first entry added
// under a name wins, as with std::unordered_map::emplace. Built once; lookups are safe from any
// number of threads. Names must outlive the index (they are table literals).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace mwk {

template <typename T>
class NameIndex {
 public:
  NameIndex() = default;

  // Adds `entry` under `name` unless the name is already there.
  void add(std::string_view name, const T* entry) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    insert(name, entry);
  }

  const T* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.name == name) return s.entry;
    }
  }

 private:
  struct Slot {
    std::string_view name;
    const T* entry = nullptr;
  };

  static size_t hash(std::string_view name) {
    uint64_t h = 14695981039346656037ull;
    for (char c : name) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }

  void insert(std::string_view name, const T* entry) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry == nullptr) {
        s = Slot{name, entry};
        ++count_;
        return;
      }
      if (s.name == name) return;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    count_ = 0;
    for (const Slot& s : old) {
      if (s.entry != nullptr) insert(s.name, s.entry);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace mwk
