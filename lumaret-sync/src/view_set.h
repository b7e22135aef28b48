#pragma once
// Look-ups over whole releases (up to 100,000 paths) without an allocation per path: a table of
// places in a list of texts, a set of string views, and folded forms of many paths kept as views.
//
// The table has one array of slots with linear probing and holds only places, the texts staying
// in the caller's list, so that filling it allocates nothing per element and a look-up touches
// one slot and, on a hash match, one text. The viewed text must outlive the table.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumaret/paths.h"

namespace lumaret {

// Places in a list of texts (anything whose operator[] gives a std::string_view), looked up by
// text. Every call is handed the same list, which may grow at its end between calls.
class PlaceTable {
 public:
  static constexpr std::size_t npos = SIZE_MAX;

  // Room for `expected` places before the table grows.
  explicit PlaceTable(std::size_t expected = 0) { grow(slots_for(expected), {}); }

  // Adds `place`, whose text in `list` is `text`, and gives true; gives false instead when a place
  // with an equal text is in already.
  template <class List>
  bool insert(std::size_t place, std::string_view text, const List& list) {
    const std::size_t h = hash(text);
    std::size_t i = h & mask_;
    for (; slots_[i].place != 0; i = (i + 1) & mask_) {
      if (matches(slots_[i], h, text, list)) return false;
    }
    if (2 * (count_ + 1) > slots_.size()) {
      grow(2 * slots_.size(), [&](std::size_t k) { return std::string_view(list[k]); });
      i = h & mask_;
      while (slots_[i].place != 0) i = (i + 1) & mask_;
    }
    slots_[i] = Slot{tag(h), static_cast<std::uint32_t>(place + 1)};
    ++count_;
    return true;
  }

  // The place in `list` whose text equals `text`, or npos.
  template <class List>
  std::size_t find(std::string_view text, const List& list) const {
    const std::size_t h = hash(text);
    for (std::size_t i = h & mask_; slots_[i].place != 0; i = (i + 1) & mask_) {
      if (matches(slots_[i], h, text, list)) return slots_[i].place - 1;
    }
    return npos;
  }

  std::size_t size() const { return count_; }

 private:
  // place: 1 + the place in the list, 0 for a free slot. tag: high hash bits, compared before
  // the text.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t place = 0;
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
  template <class List>
  static bool matches(const Slot& slot, std::size_t h, std::string_view s, const List& list) {
    return slot.tag == tag(h) && std::string_view(list[slot.place - 1]) == s;
  }
  void grow(std::size_t slots, const std::function<std::string_view(std::size_t)>& text_of) {
    std::vector<Slot> old(slots, Slot{});
    old.swap(slots_);
    mask_ = slots - 1;
    for (const Slot& slot : old) {
      if (slot.place == 0) continue;
      std::size_t i = hash(text_of(slot.place - 1)) & mask_;
      while (slots_[i].place != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// A set of string views.
class ViewSet {
 public:
  ViewSet() = default;
  // Room for `expected` elements before the table grows.
  explicit ViewSet(std::size_t expected) : table_(expected) { keys_.reserve(expected); }
  template <class It>
  ViewSet(It first, It last) : ViewSet(static_cast<std::size_t>(last - first)) {
    for (; first != last; ++first) insert(std::string_view(*first));
  }

  // True when `s` was not in the set yet.
  bool insert(std::string_view s) {
    if (!table_.insert(keys_.size(), s, keys_)) return false;
    keys_.push_back(s);
    return true;
  }
  bool contains(std::string_view s) const { return table_.find(s, keys_) != PlaceTable::npos; }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }

 private:
  PlaceTable table_;
  std::vector<std::string_view> keys_;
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

// The folded forms of the paths of a list of records or entries (anything with a `path`), by
// place in the list. A path that folding leaves as it is (plain lower-case ASCII, the common
// case) is read from the list itself, so that such a list takes no room here. The list must
// outlive this and not change.
template <class Item>
class FoldedPaths {
 public:
  explicit FoldedPaths(const std::vector<Item>& items) : items_(items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string_view path = items[i].path;
      const std::string_view folded = folds_.fold(path);
      if (folded.data() == path.data()) continue;
      if (changed_at_.empty()) changed_at_.assign(items.size(), 0);
      changed_.push_back(folded);
      changed_at_[i] = static_cast<std::uint32_t>(changed_.size());
    }
  }
  std::string_view operator[](std::size_t i) const {
    if (!changed_at_.empty() && changed_at_[i] != 0) return changed_[changed_at_[i] - 1];
    return items_[i].path;
  }
  std::size_t size() const { return items_.size(); }

 private:
  const std::vector<Item>& items_;
  PathFolds folds_;
  std::vector<std::string_view> changed_;  // the folded forms that differ from their paths
  // Per place: 1 + the place of its folded form in changed_, or 0; empty while none differs.
  std::vector<std::uint32_t> changed_at_;
};

}  // namespace lumaret
