// The board handle of a tool that root runs (KIV_BOARD_NO_LINKS) at a file's name that is a
// symbolic link, as a board's owner may plant one: the name is refused (KIV_MALFORMED, ELOOP), and
// no byte is written where the link leads. Without the flag, the link leads to the file, as the
// nodes take it.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <kiv/board.h>

#include "board.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LinkCase {
  const char* file;
  const char* directory;  // of the board, beside NODE1: "NODE1", "BOARD/MWORK"
};

class BoardLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(BoardLinkTest, ChangesNoRecordThroughALinkAtTheFilesName) {
  const kivtest::TempDir dir;
  const kivboard::Board made = kivboard::MakeBoard(dir.path(), {});
  const fs::path name = dir.path() / GetParam().directory / GetParam().file;
  const fs::path outside = dir.path() / "outside";
  fs::copy_file(name, outside);
  fs::remove(name);
  fs::create_symlink(outside, name);
  const std::string before = Bytes(outside);

  kiv_board_options options{};
  options.size = sizeof options;
  options.flags = KIV_BOARD_NO_LINKS;
  kiv_board* board = nullptr;
  ASSERT_EQ(kiv_board_open(made.node.string().c_str(), &options, &board), KIV_OK) << kiv_board_message(nullptr);
  const kiv_where where = {kiv_file_find(GetParam().file), 0, nullptr};
  const unsigned char value[2] = {0x12, 0x34};
  EXPECT_EQ(kiv_record_change(board, &where, 1, 0, sizeof value, value, nullptr), KIV_MALFORMED);
  EXPECT_EQ(kiv_board_errno(board), ELOOP);
  kiv_board_close(board);
  EXPECT_EQ(Bytes(outside), before);

  ASSERT_EQ(kiv_board_open(made.node.string().c_str(), nullptr, &board), KIV_OK) << kiv_board_message(nullptr);
  EXPECT_EQ(kiv_record_change(board, &where, 1, 0, sizeof value, value, nullptr), KIV_OK);
  kiv_board_close(board);
  EXPECT_EQ(Bytes(outside).substr(0, 2), "\x12\x34");
}

INSTANTIATE_TEST_SUITE_P(Files, BoardLinkTest,
                         testing::Values(LinkCase{"NODE.DAT", "NODE1"}, LinkCase{"USERS.DAT", "BOARD/MWORK"}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                           return std::string(info.param.file).substr(0, std::string(info.param.file).find('.'));
                         });

}  // namespace
