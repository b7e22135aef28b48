#pragma once
// Look-ups over whole releases (up to 100,000 paths) without an allocation per path: a set of
// string views, and folded forms of many paths kept as views.
//
// The set has one table of slots with linear probing and the views in one array, so that filling
// it allocates nothing per element and a look-up touches one slot and, on a hash match, one
// text. The viewed text must outlive the set.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/paths.h"

namespace lumaret {

class ViewSet {
 public:
  ViewSet() { grow(kMinSlots); }
  // Room for `expected` elements before the table grows.
  explicit ViewSet(std::size_t expected) { grow(slots_for(expected)); }
  template <class It>
  ViewSet(It first, It last) : ViewSet(static_cast<std::size_t>(last - first)) {
    for (; first != last; ++first) insert(std::string_view(*first));
  }

  // True when `s` was not in the set yet.
  bool insert(std::string_view s) {
    const std::size_t h = hash(s);
    std::size_t i = h & mask_;
    for (; slots_[i].index != 0; i = (i + 1) & mask_) {
      if (matches(slots_[i], h, s)) return false;
    }
    if (2 * (keys_.size() + 1) > slots_.size()) {
      grow(2 * slots_.size());
      i = h & mask_;
      while (slots_[i].index != 0) i = (i + 1) & mask_;
    }
    keys_.push_back(s);
    slots_[i] = Slot{tag(h), static_cast<std::uint32_t>(keys_.size())};
    return true;
  }

  bool contains(std::string_view s) const { return find(s) != npos; }

  static constexpr std::size_t npos = SIZE_MAX;
  // Where `s` stands among the elements in the order of their insertion, or npos.
  std::size_t find(std::string_view s) const {
    const std::size_t h = hash(s);
    for (std::size_t i = h & mask_; slots_[i].index != 0; i = (i + 1) & mask_) {
      if (matches(slots_[i], h, s)) return slots_[i].index - 1;
    }
    return npos;
  }

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }

 private:
  // index: 1 + the key's place in keys_, 0 for a free slot. tag: high hash bits, compared
  // before the text.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;
  };
  static constexpr std::size_t kMinSlots = 16;

  static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  static std::uint32_t tag(std::size_t h) { return static_cast<std::uint32_t>(h >> 32); }
  // At most half the slots in use keeps probe runs short.
  static std::size_t slots_for(std::size_t n) {
    std::size_t slots = kMinSlots;
    while (slots < 2 * n) slots *= 2;
    return slots;
  }
  bool matches(const Slot& slot, std::size_t h, std::string_view s) const {
    return slot.tag == tag(h) && keys_[slot.index - 1] == s;
  }
  void grow(std::size_t slots) {
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    keys_.reserve(slots / 2);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::size_t h = hash(keys_[k]);
      std::size_t i = h & mask_;
      while (slots_[i].index != 0) i = (i + 1) & mask_;
      slots_[i] = Slot{tag(h), static_cast<std::uint32_t>(k + 1)};
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> keys_;
  std::size_t mask_ = 0;
};

// Folded forms of many paths as views: of the caller's own text where folding changes nothing
// (plain lower-case ASCII, the common case), else of a copy kept here. The copies never move, so
// every view lives as long as this and the caller's text.
class PathFolds {
 public:
  std::string_view fold(std::string_view path) { return keep(path, fold_path_view(path, buffer_)); }
  // check_game_path_folded, as a view.
  Result<std::string_view> check(const GameProfile& profile, std::string_view path) {
    auto folded = check_game_path_view(profile, path, buffer_);
    if (!folded) return folded;
    return keep(path, *folded);
  }

 private:
  std::string_view keep(std::string_view path, std::string_view folded) {
    if (folded.data() == path.data()) return folded;
    return changed_.emplace_back(std::move(buffer_));
  }
  std::string buffer_;
  std::deque<std::string> changed_;
};

// The folded forms of many paths, in the order they were added.
class FoldedPaths {
 public:
  explicit FoldedPaths(std::size_t count) { views_.reserve(count); }
  void add(std::string_view path) { views_.push_back(folds_.fold(path)); }
  std::string_view operator[](std::size_t i) const { return views_[i]; }
  std::string_view back() const { return views_.back(); }
  std::size_t size() const { return views_.size(); }

 private:
  std::vector<std::string_view> views_;
  PathFolds folds_;
};

}  // namespace lumaret
