#pragma once
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin::ble::manager {

// A map that keeps its keys in the order they were first inserted; setting
// an existing key replaces the value in its place. The manager's maps hold a
// handful of devices, so a linear search is the simplest fit.
template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  const V* find(const K& key) const {
    auto it = locate(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  void set(const K& key, V value) {
    auto it = locate(key);
    if (it == entries_.end()) entries_.emplace_back(key, std::move(value));
    else it->second = std::move(value);
  }

  // Removes the key and hands back its value, if it had one.
  std::optional<V> take(const K& key) {
    auto it = locate(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    entries_.erase(it);
    return value;
  }

  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(e.first, e.second); });
  }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(entries_.size());
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
  }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

 private:
  auto locate(const K& key) const {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  }
  auto locate(const K& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  }

  std::vector<Entry> entries_;
};

}  // namespace tavrin::ble::manager
