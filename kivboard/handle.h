// The library's board handle (<kiv/board.h>) as the tool's verbs use it to change a board: opened
// on node 1's directory with the nodes' wait, every failure a Stop with the library's message.
#pragma once

#include <string>

#include <kiv/board.h>

namespace kivboard {

class BoardHandle {
 public:
  // Opens the board of node 1's directory (`node`, a relative one from the current directory),
  // waiting for another node as the nodes of this machine are set (KIV_FAST_HANDOFF) for
  // `waitSeconds` at most, 0 being the nodes' minute. Whether it opened, opened() tells.
  BoardHandle(const std::string& node, unsigned waitSeconds);
  ~BoardHandle() { kiv_board_close(board_); }
  BoardHandle(const BoardHandle&) = delete;
  BoardHandle& operator=(const BoardHandle&) = delete;

  bool opened() const { return board_ != nullptr; }
  kiv_board* get() const { return board_; }

  // Throws Stop, with the library's message and its cause (the host's, or for a record held past
  // the wait the status in words), unless `status` is KIV_OK; and unless the board was opened.
  void Require(kiv_status status = KIV_OK) const;

 private:
  kiv_board* board_ = nullptr;
  kiv_status opening_;
};

// The file of the table's row by a name of it ("M0007.IDX": conference 7), in `directory` for a
// file in a directory that the caller names (which must outlive the kiv_where).
kiv_where WhereOf(const kiv_file_info* row, const std::string& name, const std::string& directory);

}  // namespace kivboard
