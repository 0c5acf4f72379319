// The users beyond USERS.DAT's records: a user's record of USERS.SUP (the conference part and the
// file-area part side by side), the user indexes that start-up loaded and the search by key in
// them, and the message counters that a posted message moves.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <kiv/general.h>

#include "board.h"
#include "core.h"

namespace core {
namespace {

std::size_t ConferencePartLength() { return std::size_t(NumberOfMessageAreas) * sizeof(USERSSUPMESSAGE); }

// The record's two parts, side by side in `buffer`; SupplementalLength stays as start-up set it
// while the board is open, and is looked at only then (a closed board's is 0).
void TransferSupplemental(unsigned board, int16_t n, const py::buffer& buffer, bool write) {
  const BufferBytes bytes(buffer, !write);
  const BoardCall call(board);
  bytes.RequireRecordOf(std::size_t(SupplementalLength));
  auto* record = static_cast<unsigned char*>(bytes.data());
  const std::array<std::pair<void*, std::size_t>, 2> parts = {
      {{UsersSupMessages, ConferencePartLength()}, {UsersSupFiles, std::size_t(SupplementalLength) - ConferencePartLength()}}};
  if (!write) KivReadUSERSSUP(n);
  for (const auto& [part, length] : parts) {
    if (part != nullptr) write ? std::memcpy(part, record, length) : std::memcpy(record, part, length);
    record += length;
  }
  if (write) KivWriteUSERSSUP(n);
}

int16_t SearchUsers(unsigned board, std::uint32_t key) {
  const BoardCall call(board);
  return KivSearchUSERSIDX(key);
}

// The user index entries in memory, in ascending order of key: (key, record number) pairs.
py::list UserIndex(unsigned board, bool aliases) {
  std::string entries;
  {
    const BoardCall call(board);
    const UserIndexEntry* index = aliases ? AliasIndex : UsersIndex;
    if (index != nullptr) entries.assign(reinterpret_cast<const char*>(index), std::size_t(NumberOfUsers) * sizeof *index);
  }
  py::list pairs;
  for (std::size_t at = 0; at < entries.size(); at += sizeof(UserIndexEntry)) {
    UserIndexEntry entry;
    std::memcpy(&entry, entries.data() + at, sizeof entry);
    pairs.append(py::make_tuple(entry.UserKey, entry.UserRecordNumber));
  }
  return pairs;
}

void UpdateFromAndTo(unsigned board, std::uint32_t sender, std::uint32_t recipient, int16_t conference) {
  const BoardCall call(board);
  KivUpdateFromAndTo(sender, recipient, conference);
}

void AdjustWaitingMessages(unsigned board, std::uint32_t user, int16_t conference, int16_t change) {
  const BoardCall call(board);
  KivAdjustWaitingMessages(user, conference, change);
}

}  // namespace

void DefineUsers(py::module_& module) {
  module.def("transfer_supplemental", TransferSupplemental);
  module.def("search_users", SearchUsers);
  module.def("user_index", UserIndex);
  module.def("update_from_and_to", UpdateFromAndTo);
  module.def("adjust_waiting_messages", AdjustWaitingMessages);
}

}  // namespace core
