// The system calls of the board handle's transfers, counted by strace around a node that makes
// them (handle_loop): a transfer of one record is its lock, its one pread or pwrite and its
// unlock, and nothing more; a run of records is the same three calls whatever its length; with
// the fast hand-off the release asks once more whether a node waits. A loop of N and one of 2N
// are counted, so that the calls of start-up, the open and the close fall out of the difference.
// Skipped where strace is missing or cannot trace a program.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "strace_count.h"
#include "support.h"

namespace {

using kivbench::CallCounts;
using kivtest::TempDir;

constexpr int kUsers = 10000;

struct Case {
  const char* what;
  const char* wait;  // handle_loop's: classic or fast
  const char* loop;  // transfers or runs
  long count;        // transfers or runs of the shorter loop
  long calls;        // of each transfer or run
  long locks;        // of them, fcntl: the lock, the unlock, and any question of the release
};

constexpr Case kCases[] = {
    {"one record, the classic wait", "classic", "transfers", 500, 3, 2},
    {"one record, the fast hand-off", "fast", "transfers", 500, 4, 3},
    {"a run of all 10,000 users", "classic", "runs", 20, 3, 2},
};

long Of(const CallCounts& calls, const char* name) {
  const auto it = calls.find(name);
  return it == calls.end() ? 0 : it->second;
}

class HandleCalls : public testing::Test {
 protected:
  void SetUp() override {
    node_ = kivboard::MakeBoard(directory_.path(), {.users = kUsers, .conferences = 1, .fileAreas = 1}).node.string();
    // The node must work untraced: a failure of its own is the test's, never strace's.
    ASSERT_EQ(
        kivtest::RunProgram(KIV_HANDLE_LOOP_PATH, {node_, "classic", "transfers", "1"}, directory_.path()).exitStatus,
        0);
    std::string failure;
    if (!Count("classic", "transfers", 1, &failure))
      GTEST_SKIP() << "strace cannot count a program's calls here: " << failure;
  }

  std::optional<CallCounts> Count(const char* wait, const char* loop, long count, std::string* failure) const {
    return kivbench::CountEachSystemCall({KIV_HANDLE_LOOP_PATH, node_, wait, loop, std::to_string(count)}, "",
                                         directory_ / "calls.strace", failure);
  }

  TempDir directory_;
  std::string node_;
};

TEST_F(HandleCalls, EachTransferIsItsLockItsOneTransferAndItsUnlock) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string failure;
    const auto once = Count(c.wait, c.loop, c.count, &failure);
    ASSERT_TRUE(once) << failure;
    const auto twice = Count(c.wait, c.loop, 2 * c.count, &failure);
    ASSERT_TRUE(twice) << failure;
    const auto more = [&](const char* name) { return Of(*twice, name) - Of(*once, name); };
    EXPECT_EQ(more("fcntl") + more("fcntl64"), c.locks * c.count);  // fcntl64 on a 32-bit host
    EXPECT_EQ(more("pread64") + more("pwrite64"), c.count);
    // Nothing else, but for the memory that an allocator maps for itself (a sanitised build's
    // keeps freed blocks aside, and maps more as they pile up): that is no call of the transfers.
    const long memory = more("mmap") + more("mmap2") + more("munmap") + more("madvise") + more("brk");
    EXPECT_EQ(more("total") - memory, c.calls * c.count);
  }
}

}  // namespace
