// A record of what happened that grows as long as the program runs (the dialogs shown, the posts
// made, the steps taken): the newest entries within a bound of entries and of bytes, and the count
// of the older ones let go, so that whoever shows the record can say how many it no longer holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcl {

// How much of a record is kept: the newest entries, as many as fit both bounds (the newest one
// always); 0: no bound. The defaults keep what comes once a consultation (a window, a dialog) for
// more consultations than a clinic's day has, and of consultations of the largest summaries (1 MB)
// the last several.
struct TRecordLimits {
  std::size_t Entries = 128;
  std::size_t Bytes = 8u << 20;  // of the entries and their texts, counted when an entry is recorded
};

template <class T> class TRecentList {
public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::deque<T>::iterator;
  using const_iterator = typename std::deque<T>::const_iterator;
  // The bytes an entry holds beyond its own size (its texts); null: its own size only.
  using TMeasure = std::size_t (*)(const T&);

  explicit TRecentList(TRecordLimits limits = {}, TMeasure measure = DefaultMeasure())
      : FLimits(limits), FMeasure(measure) {}

  void push_back(T entry) { emplace_back(std::move(entry)); }
  template <class... Args> T& emplace_back(Args&&... args) {
    FItems.emplace_back(std::forward<Args>(args)...);
    FSizes.push_back(sizeof(T) + (FMeasure ? FMeasure(FItems.back()) : 0));
    FBytes += FSizes.back();
    Trim();
    return FItems.back();
  }

  // How many older entries were let go, and how many were ever recorded.
  std::uint64_t Dropped() const { return FDropped; }
  std::uint64_t Recorded() const { return FDropped + FItems.size(); }
  // The entry recorded as the number-th (from 0, as Recorded() counted before it); null once let go.
  T* Numbered(std::uint64_t number) {
    return number >= FDropped && number < Recorded() ? &FItems[number - FDropped] : nullptr;
  }
  const T* Numbered(std::uint64_t number) const { return const_cast<TRecentList*>(this)->Numbered(number); }

  const TRecordLimits& Limits() const { return FLimits; }
  void SetLimits(TRecordLimits limits) {
    FLimits = limits;
    Trim();
  }
  // Forgets every entry and the count of those let go.
  void clear() {
    FItems.clear();
    FSizes.clear();
    FBytes = 0;
    FDropped = 0;
  }

  std::size_t size() const { return FItems.size(); }
  bool empty() const { return FItems.empty(); }
  iterator begin() { return FItems.begin(); }
  iterator end() { return FItems.end(); }
  const_iterator begin() const { return FItems.begin(); }
  const_iterator end() const { return FItems.end(); }
  T& operator[](std::size_t i) { return FItems[i]; }
  const T& operator[](std::size_t i) const { return FItems[i]; }
  T& at(std::size_t i) { return FItems.at(i); }
  const T& at(std::size_t i) const { return FItems.at(i); }
  T& front() { return FItems.front(); }
  const T& front() const { return FItems.front(); }
  T& back() { return FItems.back(); }
  const T& back() const { return FItems.back(); }

  friend bool operator==(const TRecentList& list, const std::vector<T>& entries) {
    return std::equal(list.begin(), list.end(), entries.begin(), entries.end());
  }

private:
  static constexpr TMeasure DefaultMeasure() {
    if constexpr (std::is_same_v<T, std::string>) return [](const std::string& s) { return s.size(); };
    else return nullptr;
  }
  void Trim() {
    const auto over = [&] {
      return (FLimits.Entries && FItems.size() > FLimits.Entries) || (FLimits.Bytes && FBytes > FLimits.Bytes);
    };
    while (FItems.size() > 1 && over()) {
      FBytes -= FSizes.front();
      FItems.pop_front();
      FSizes.pop_front();
      ++FDropped;
    }
  }

  TRecordLimits FLimits;
  TMeasure FMeasure;
  std::deque<T> FItems;
  std::deque<std::size_t> FSizes;  // of each entry, as counted against the byte bound
  std::size_t FBytes = 0;
  std::uint64_t FDropped = 0;
};

}  // namespace vcl
