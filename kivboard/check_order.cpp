// The order of an index's keys, which a node's search relies on: ascending, and each key once. A
// key out of order makes a search miss; a key twice makes it find one of the two only. Both indexes
// of the board, of users by UserKey and of a conference's messages by MessageNumber, are reported
// alike.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"

namespace kivboard {
namespace {

// The order of `count` keys that `key` gives by position from 0.
template <typename Key>
Order OrderOf(std::size_t count, Key key) {
  // In order, a key met twice stands beside itself: one pass settles it.
  Order order;
  if (count == 0) return order;
  auto before = key(0);
  for (std::size_t i = 1; i < count; ++i) {
    const auto current = key(i);
    if (current < before) {
      order.outOfOrder = long(i + 1);
      break;
    }
    if (current == before) order.twice.emplace_back(long(i), long(i + 1));
    before = current;
  }
  if (order.outOfOrder == 0) return order;
  // Out of order, it stands beside itself once sorted.
  order.twice.clear();
  std::vector<std::size_t> sorted(count);
  std::iota(sorted.begin(), sorted.end(), 0);
  std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  for (std::size_t i = 1; i < count; ++i) {
    if (key(sorted[i]) == key(sorted[i - 1])) order.twice.emplace_back(long(sorted[i - 1] + 1), long(sorted[i] + 1));
  }
  return order;
}

}  // namespace

std::int32_t MessageNumberAt(const BoardFile& file, std::size_t r) {
  std::int32_t number;
  std::memcpy(&number, file.bytes.data() + r * sizeof(MIDXDATA) + offsetof(MIDXDATA, MessageNumber), sizeof number);
  return number;
}

Order MessageOrder(const BoardFile& file) {
  return OrderOf(file.bytes.size() / sizeof(MIDXDATA), [&](std::size_t r) { return MessageNumberAt(file, r); });
}

Order KeyOrder(const std::vector<UserIndexEntry>& entries) {
  return OrderOf(entries.size(), [&](std::size_t e) { return entries[e].UserKey; });
}

void AddOrderFindings(Findings& out, const BoardFile& file, const Order& order, const IndexTerms& terms,
                      const std::function<long long(long position)>& keyAt) {
  for (const auto& [first, second] : order.twice) {
    Add(out, file, second, std::string(terms.key) + " " + std::to_string(keyAt(second)) + " is also " + terms.alsoOf + " " + std::to_string(first),
        std::string("a search finds one of the two ") + terms.found + " only");
  }
  if (order.outOfOrder != 0) {
    Add(out, file, order.outOfOrder, std::string("is out of ascending order of ") + terms.key + " (" + terms.ordering + ")",
        std::string("a node's search misses ") + terms.found, order.twice.empty() ? Mend::kSortIndex : Mend::kNone);
  }
}

}  // namespace kivboard
