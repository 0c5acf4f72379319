#include "handle.h"

#include <cstring>
#include <string>

#include "boardfiles.h"

namespace kivboard {
namespace {

// The library's message and its cause: "Disk write error: NODE.DAT (File too large)", the host's
// cause where it gave one, "Disk read error: USERS.DAT (held past the wait)" for another node's
// lock; the message alone when it is the whole story ("Disk read error: NODE.DAT" of a short
// record).
[[noreturn]] void Failed(const kiv_board* board, kiv_status status) {
  const int cause = kiv_board_errno(board);
  const std::string message = kiv_board_message(board);
  if (status == KIV_HELD) throw Stop(message + " (" + kiv_status_text(status) + ")");
  throw Stop(cause != 0 ? message + " (" + std::strerror(cause) + ")" : message);
}

}  // namespace

BoardHandle::BoardHandle(const std::string& node, unsigned waitSeconds) {
  kiv_board_options options{};
  options.size = sizeof options;
  options.wait = KIV_WAIT_SETTING;
  options.wait_seconds = waitSeconds;
  options.flags = KIV_BOARD_NO_LINKS;  // the tool may run as root on a board that its owner can change
  opening_ = kiv_board_open(node.c_str(), &options, &board_);
}

void BoardHandle::Require(kiv_status status) const {
  if (board_ == nullptr) Failed(nullptr, opening_);  // this thread's failed open
  if (status != KIV_OK) Failed(board_, status);
}

kiv_where WhereOf(const kiv_file_info* row, const std::string& name, const std::string& directory) {
  kiv_where where{row, 0, nullptr};
  // A conference's file is named "Mnnnn.EXT" in the table and M, its number, the extension on a
  // board.
  if (std::strncmp(row->name, "Mnnnn.", 6) == 0) where.conference = std::stol(name.substr(1, name.find('.') - 1));
  if (row->place == KIV_PLACE_CALLERS_DIRECTORY) where.directory = directory.c_str();
  return where;
}

}  // namespace kivboard
