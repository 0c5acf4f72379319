// A node that moves records of USERS.DAT through the board handle, for a test that counts its
// system calls under strace:
//   handle_loop NODE-DIRECTORY classic|fast transfers N   N transfers, a read of a record and a
//                                                       write of the next by turns
//   handle_loop NODE-DIRECTORY classic|fast runs N        N runs of every record, each read as one
// The board is opened with that wait, whatever the environment says, and USERS.DAT is counted
// (and so opened) before the loop. Exits 0 when every call succeeded, 1 with the failure's message
// otherwise, 2 on a wrong command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kiv/board.h>

namespace {

bool Transfers(kiv_board* board, const kiv_where& users, long records, long count) {
  std::vector<unsigned char> record(kiv_board_record_size(board, users.file));
  for (long i = 0; i < count; ++i) {
    const long n = i % records + 1;
    const kiv_status status = i % 2 == 0 ? kiv_record_read(board, &users, n, record.data(), record.size())
                                         : kiv_record_write(board, &users, n, record.data(), record.size());
    if (status != KIV_OK) return false;
  }
  return true;
}

bool Runs(kiv_board* board, const kiv_where& users, long records, long count) {
  std::vector<unsigned char> all(std::size_t(records) * kiv_board_record_size(board, users.file));
  for (long i = 0; i < count; ++i) {
    if (kiv_records_read(board, &users, 1, records, all.data(), all.size()) != KIV_OK) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool transfers = argc == 5 && std::strcmp(argv[3], "transfers") == 0;
  const bool runs = argc == 5 && std::strcmp(argv[3], "runs") == 0;
  const bool fast = argc == 5 && std::strcmp(argv[2], "fast") == 0;
  if ((!transfers && !runs) || (!fast && std::strcmp(argv[2], "classic") != 0)) {
    std::fputs("usage: handle_loop NODE-DIRECTORY classic|fast transfers|runs N\n", stderr);
    return 2;
  }
  kiv_board_options options{};
  options.size = sizeof options;
  options.wait = fast ? KIV_WAIT_FAST_HANDOFF : KIV_WAIT_CLASSIC;
  kiv_board* board = nullptr;
  if (kiv_board_open(argv[1], &options, &board) != KIV_OK) {
    std::fprintf(stderr, "handle_loop: %s\n", kiv_board_message(nullptr));
    return 1;
  }
  const kiv_where users = {kiv_file_find("USERS.DAT"), 0, nullptr};
  long records = 0;
  const long count = std::atol(argv[4]);
  bool ok = kiv_record_count(board, &users, &records) == KIV_OK && records > 0;
  if (ok) ok = transfers ? Transfers(board, users, records, count) : Runs(board, users, records, count);
  if (!ok) std::fprintf(stderr, "handle_loop: %s %s\n", kiv_board_message(board), kiv_board_path(board));
  kiv_board_close(board);
  return ok ? 0 : 1;
}
