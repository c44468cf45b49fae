// A bounded least-recently-used map from byte-string keys to values, for the
// text layer's caches (laid-out lines, rendered line textures).
//
// Contract: not thread-safe (the caches it serves are main-thread only).
// Each entry has a weight; inserting evicts the least recently used entries
// while more than `max_items` entries or more than `max_weight` in total are
// kept (the entry just inserted is never evicted by its own insert). `drop`
// runs on every value that leaves, by eviction, erase or clear.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

template <class V>
class UiLru {
 public:
  UiLru(size_t max_items, size_t max_weight, std::function<void(V&)> drop = nullptr)
      : max_items_(max_items), max_weight_(max_weight), drop_(std::move(drop)) {}
  ~UiLru() { clear(); }
  UiLru(const UiLru&) = delete;
  UiLru& operator=(const UiLru&) = delete;

  // The value of `key`, now the most recently used; nullptr when absent.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->value;
  }
  // Stores `value` under `key` (replacing an older one) and trims the rest.
  V& insert(const std::string& key, V value, size_t weight = 1) {
    erase(key);
    order_.push_front(Entry{key, std::move(value), weight});
    index_[key] = order_.begin();
    weight_ += weight;
    while (order_.size() > 1 && (order_.size() > max_items_ || weight_ > max_weight_)) drop_back();
    return order_.front().value;
  }
  void erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    release(it->second);
  }
  // Drops every entry for which `pred(key, value)` holds.
  template <class Pred>
  void erase_if(Pred pred) {
    for (auto it = order_.begin(); it != order_.end();) {
      auto next = std::next(it);
      if (pred(it->key, it->value)) release(it);
      it = next;
    }
  }
  void clear() {
    while (!order_.empty()) drop_back();
  }
  size_t size() const { return order_.size(); }
  size_t weight() const { return weight_; }

 private:
  struct Entry {
    std::string key;
    V value;
    size_t weight;
  };
  using Iter = typename std::list<Entry>::iterator;
  void drop_back() { release(std::prev(order_.end())); }
  void release(Iter it) {
    if (drop_) drop_(it->value);
    weight_ -= it->weight;
    index_.erase(it->key);
    order_.erase(it);
  }

  size_t max_items_, max_weight_, weight_ = 0;
  std::function<void(V&)> drop_;
  std::list<Entry> order_;
  std::unordered_map<std::string, Iter> index_;
};
