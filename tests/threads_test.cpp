// The shared-file layer from several threads at once, each on streams of its own, while another
// thread forks: streams and readers opened, used and closed at once, and every child finding the
// tables whole. Run under ThreadSanitizer by the preset tsan.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "support.h"

namespace {

using kivtest::TempDir;

constexpr int kRecordSize = 32;
constexpr int kRounds = 200;

// Opens the file, writes this thread's record and reads it back, reads the file through a reader
// too, and closes both: true when every step gave what it should.
bool OpenUseAndClose(const std::string& path, int record) {
  std::FILE* stream = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  if (stream == nullptr) return false;
  char written[kRecordSize], read[kRecordSize] = {};
  std::memset(written, 'a' + record, sizeof written);
  const long offset = long(record) * kRecordSize;
  bool ok = fsseek(stream, offset, SEEK_SET) == 0 && fswrite(written, kRecordSize, 1, stream) == 1 &&
            fsseek(stream, offset, SEEK_SET) == 0 && fsread(read, kRecordSize, 1, stream) == 1 &&
            std::memcmp(written, read, sizeof read) == 0;
  std::fclose(stream);
  BFILE* reader = bopen(path.c_str());
  char line[8];
  ok = ok && reader != nullptr && bgets(line, sizeof line, reader) != nullptr;
  bclose(reader);
  return ok;
}

// A child that reads through a stream opened before the fork and opens one of its own.
int ChildUses(std::FILE* inherited, const std::string& path) {
  char record[kRecordSize];
  if (fsseek(inherited, 0, SEEK_SET) != 0 || fsread(record, kRecordSize, 1, inherited) != 1) return 1;
  return OpenUseAndClose(path, 3) ? 0 : 2;
}

TEST(Threads, OpenUseAndCloseStreamsWhileAnotherThreadForks) {
#ifdef __SANITIZE_ADDRESS__
  // Its allocator keeps no lock across a fork: a child forked while another thread allocates
  // would wait for ever at its first allocation. ThreadSanitizer's does, and runs this test.
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe";
#endif
  TempDir dir;
  const std::string path = dir / "SHARED.DAT";
  kivtest::WriteFile(path, kivtest::Bytes(4 * kRecordSize, 'x'));
  IsShare = 1;
  std::FILE* inherited = fsopen(path.c_str(), "r+b", KIV_SH_DENYNO);
  ASSERT_NE(inherited, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int record = 0; record < 2; ++record) {
    threads.emplace_back([&, record] {
      for (int round = 0; round < kRounds; ++round) {
        if (!OpenUseAndClose(path, record)) ++failures;
      }
    });
  }
  int children = 0, badChildren = 0;
  threads.emplace_back([&] {
    for (; children < kRounds / 10; ++children) {
      const pid_t pid = fork();
      if (pid == 0) _exit(ChildUses(inherited, path));
      int status = 0;
      if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++badChildren;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badChildren, 0) << "of " << children << " children";
  std::fclose(inherited);
  IsShare = 0;
}

}  // namespace
