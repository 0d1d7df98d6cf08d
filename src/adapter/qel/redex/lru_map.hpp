#pragma once
// A map of at most `capacity` entries that evicts the least recently used one to make room.
// `get` and `insert` make their entry the most recently used. Not locked: its owner guards it.

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <utility>

namespace qel::redex {

template <typename K, typename V>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  // The value, now the most recently used; nothing when absent.
  V* get(const K& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return &it->second.value;
  }
  // Inserts or replaces `key`, as the most recently used; a full map first drops its least
  // recently used entry. With capacity 0 nothing is kept.
  void insert(const K& key, V value) {
    if (auto it = slots_.find(key); it != slots_.end()) {
      order_.splice(order_.begin(), order_, it->second.at);
      it->second.value = std::move(value);
      return;
    }
    if (capacity_ == 0) return;
    if (slots_.size() >= capacity_) {
      slots_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    slots_.emplace(key, Slot{std::move(value), order_.begin()});
  }
  // Removes `key` and returns its value.
  std::optional<V> take(const K& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    order_.erase(it->second.at);
    slots_.erase(it);
    return value;
  }
  // Removes every entry whose key `pred` names.
  template <typename Pred>
  void erase_if(Pred&& pred) {
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (pred(it->first)) {
        order_.erase(it->second.at);
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
  }
  bool contains(const K& key) const { return slots_.contains(key); }
  std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    V value;
    typename std::list<K>::iterator at;
  };
  const std::size_t capacity_;
  std::list<K> order_;  // most recently used first
  std::map<K, Slot> slots_;
};

}  // namespace qel::redex
