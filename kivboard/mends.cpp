// The mechanical mends, the only ones that repair makes, each of the findings that name it: a
// partial last record cut, the entries of a user index that lead past the last user dropped, an
// index sorted unless a key stands twice in it (which no sorting mends), and the missing records
// of USERS.SUP added with their counters zero. A USERS.SUP whose length gives every user a record
// of another size is left whole: its records are sized by the lengths of MCONF.DAT and FAREA.DAT,
// and it is those that most likely changed.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"

namespace kivboard {
namespace {

template <typename Record>
std::string BytesOf(const std::vector<Record>& records) {
  return std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(Record));
}

// The bytes of an index's records, sorted (stably) by the key that `key` gives, unless `order`
// met a key twice.
template <typename Record, typename Key>
std::string SortedUnlessTwice(std::vector<Record>& records, const Order& order, Key key) {
  if (order.twice.empty()) {
    std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
  }
  return BytesOf(records);
}

}  // namespace

const char* MendText(Mend mend) {
  switch (mend) {
    case Mend::kCutPartial: return "cuts the partial record";
    case Mend::kDropEntries: return "drops the entry";
    case Mend::kSortIndex: return "sorts the index";
    case Mend::kAddSupplemental: return "adds the missing records, their counters zero";
    case Mend::kNone: break;
  }
  return nullptr;
}

std::string Mended(const BoardFile& file, const BoardSize& counts) {
  const std::size_t size = RecordSizeOf(file.row, counts);
  if (file.row->family == KIV_FAMILY_CONFIGURATION || size == 0) return file.bytes;
  const bool sizedByTheBoard = SizedByTheBoard(file.row);
  if (sizedByTheBoard && OtherSupplementalSize(file, counts) != 0) return file.bytes;
  std::string bytes = file.bytes.substr(0, file.bytes.size() / size * size);
  if (file.row->family == KIV_FAMILY_USER_INDEX) {
    std::vector<UserIndexEntry> entries = RecordsOf<UserIndexEntry>(file);
    std::erase_if(entries, [&](const UserIndexEntry& e) { return e.UserRecordNumber > counts.users; });
    return SortedUnlessTwice(entries, KeyOrder(entries), [](const UserIndexEntry& e) { return e.UserKey; });
  }
  if (file.row == kiv_file_find("Mnnnn.IDX")) {
    std::vector<MIDXDATA> records = RecordsOf<MIDXDATA>(file);
    return SortedUnlessTwice(records, MessageOrder(file), [](const MIDXDATA& r) { return r.MessageNumber; });
  }
  if (sizedByTheBoard && bytes.size() < std::size_t(counts.users) * size) bytes.resize(std::size_t(counts.users) * size, '\0');
  return bytes;
}

}  // namespace kivboard
