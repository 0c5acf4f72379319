// Character, line, string and formatted stream operations under a lock of the whole file,
// against another process.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <functional>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "support.h"

namespace {

using kivtest::Peer;
using kivtest::ScopedDelay;
using kivtest::TempDir;

const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { IsShare = 1; }
  void TearDown() override {
    if (stream != nullptr) std::fclose(stream);
    IsShare = 0;
  }
  std::FILE* Open(const std::string& bytes) {
    kivtest::WriteFile(file, bytes);
    stream = fsopen(file.c_str(), "r+b", KIV_SH_DENYNO);
    EXPECT_NE(stream, nullptr);
    return stream;
  }
  TempDir dir;
  std::string file = dir / "TEXT.TXT";
  std::FILE* stream = nullptr;
};

// With and without the file-sharing service: the same results, locked or not.
class StreamResultTest : public StreamTest, public ::testing::WithParamInterface<int16_t> {
 protected:
  void SetUp() override { IsShare = GetParam(); }
};

TEST_P(StreamResultTest, ReadingOperationsGiveWhatTheStandardFunctionsGive) {
  Open(std::string("AB\xFF" "cdef\nxy", 10));
  EXPECT_EQ(fsgetc(stream), 'A');
  EXPECT_EQ(fsgetc(stream), 'B');
  EXPECT_EQ(fsgetc(stream), 255);  // a byte above 127 is not the end of the file
  char line[5];
  EXPECT_EQ(fsgets(line, sizeof line, stream), line);
  EXPECT_STREQ(line, "cdef");
  EXPECT_EQ(fsgets(line, sizeof line, stream), line);
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(fsgets(line, sizeof line, stream), line);
  EXPECT_STREQ(line, "xy");
  EXPECT_EQ(fsgets(line, sizeof line, stream), nullptr);
  EXPECT_EQ(fsgetc(stream), -1);
}

TEST_P(StreamResultTest, WritingOperationsGiveWhatTheStandardFunctionsGive) {
  Open("");
  EXPECT_EQ(fsputc('x', stream), 'x');
  EXPECT_EQ(fsputc(0xE9, stream), 0xE9);
  EXPECT_GE(fsputs("line\r\n", stream), 0);
  EXPECT_EQ(fsprintf(stream, "%d-%s|", 42, "ok"), 6);
  EXPECT_EQ(fsprintf(stream, "%s", ""), 0);
  EXPECT_EQ(kivtest::ReadFile(file), "x\xE9line\r\n42-ok|");
}

TEST_P(StreamResultTest, ReadSeesWhatAnotherProcessWroteSinceTheLastRead) {
  Open("aaaa");
  EXPECT_EQ(fsgetc(stream), 'a');
  Peer peer({"open", file, "r+b", kDenyNone, "write", "1", "98", "3"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "written");
  char line[8];
  EXPECT_STREQ(fsgets(line, sizeof line, stream), "bbb");
}

INSTANTIATE_TEST_SUITE_P(IsShare, StreamResultTest, ::testing::Values(0, 1));

// One operation and the check that it gave its failure value.
struct Operation {
  const char* name;
  std::function<bool(std::FILE*)> givesFailure;
};

const std::vector<Operation> kOperations = {
    {"fsgetc", [](std::FILE* s) { return fsgetc(s) == -1; }},
    {"fsputc", [](std::FILE* s) { return fsputc('w', s) == -1; }},
    {"fsgets",
     [](std::FILE* s) {
       char line[16] = "untouched";
       return fsgets(line, sizeof line, s) == nullptr && std::strcmp(line, "untouched") == 0;
     }},
    {"fsputs", [](std::FILE* s) { return fsputs("written", s) == -1; }},
    {"fsprintf", [](std::FILE* s) { return fsprintf(s, "%s", "written") == -1; }},
    {"fsgetstring",
     [](std::FILE* s) {
       char string[11] = "untouched";
       return fsgetstring(string, 10, s) == string && string[0] == '\0';
     }},
};

TEST_F(StreamTest, EachOperationGivesItsFailureValueWhenAnotherNodeKeepsAnyByteLocked) {
  const std::string bytes = "0123456789";
  Open(bytes);
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "9", "1", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ASSERT_EQ(std::fseek(stream, 4, SEEK_SET), 0);
  for (const Operation& operation : kOperations) {
    ScopedDelay delay;
    errno = 0;
    EXPECT_TRUE(operation.givesFailure(stream)) << operation.name;
    EXPECT_EQ(errno, EACCES) << operation.name;
    EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait()) << operation.name;
    EXPECT_EQ(std::ftell(stream), 4) << operation.name;
  }
  EXPECT_EQ(kivtest::ReadFile(file), bytes);
  peer.Continue();
}

TEST_F(StreamTest, AnEmptyFileIsNeverLocked) {
  Open("");
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "1000", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay;
  EXPECT_EQ(fsgetc(stream), -1);
  EXPECT_GE(fsputs("first line\n", stream), 0);  // a new file's first line takes no lock
  EXPECT_TRUE(delay.sleeps().empty());
  // Now the file has bytes, and the peer holds them.
  EXPECT_EQ(fsputs("second line\n", stream), -1);
  EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait());
  EXPECT_EQ(kivtest::ReadFile(file), "first line\n");
  peer.Continue();
}

// A file of 65,536 bytes is locked from byte 0 to its last byte, and no further.
struct HeldByte {
  const char* offset;
  bool conflicts;
};

void PrintTo(const HeldByte& held, std::ostream* out) { *out << "byte " << held.offset; }

class WholeFileLockTest : public StreamTest, public ::testing::WithParamInterface<HeldByte> {};

TEST_P(WholeFileLockTest, CoversEveryByteOfTheFile) {
  Open(kivtest::Bytes(65536, 'q'));
  Peer peer({"open", file, "r+b", kDenyNone, "lock", GetParam().offset, "1", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay;
  EXPECT_EQ(fsgetc(stream), GetParam().conflicts ? -1 : 'q');
  EXPECT_EQ(delay.sleeps().size(), GetParam().conflicts ? kivtest::FullLockWait().size() : 0u);
  peer.Continue();
}

INSTANTIATE_TEST_SUITE_P(Bytes, WholeFileLockTest,
                         ::testing::Values(HeldByte{"0", true}, HeldByte{"65535", true},
                                           HeldByte{"65536", false}));

// Files of 4 GiB and more (sparse): the lock covers exactly the file, in full width, and the
// unlock releases all of it, so that another node's open and locks pass once the call is over.
// Where the host's lengths stop short of the file (31 bits on Windows), the call gives its
// failure value and locks nothing.
class LargeFileLockTest : public StreamTest, public ::testing::WithParamInterface<long long> {};

TEST_P(LargeFileLockTest, LocksAndUnlocksTheWholeFileInFullWidth) {
  const long long length = GetParam();
  Open("");
  std::filesystem::resize_file(file, std::uintmax_t(length));
  kivtest::ScopedLockRecorder recorder(
      [](int, long offset, long lockLength) { return std::to_string(offset) + "+" + std::to_string(lockLength); });
#ifdef _WIN32
  EXPECT_EQ(fsgetc(stream), -1);
  EXPECT_TRUE(recorder.locks().empty());
  const std::string lastByte = "0", beyond = "2147483646";  // what the peer's 32-bit offsets reach
#else
  EXPECT_EQ(fsgetc(stream), 0);
  EXPECT_EQ(recorder.locks(), std::vector<std::string>{"0+" + std::to_string(length)});
  const std::string lastByte = std::to_string(length - 1), beyond = std::to_string(length + 100);
#endif
  Peer peer({"open", file, "r+b", kDenyNone, "lock", lastByte, "1", "lock", beyond, "1"});
  EXPECT_EQ(peer.ReadLine(), "open ok");
  EXPECT_EQ(peer.ReadLine(), "lock ok");
  EXPECT_EQ(peer.ReadLine(), "lock ok");
}

INSTANTIATE_TEST_SUITE_P(Lengths, LargeFileLockTest, ::testing::Values(4294967296LL, 4294967306LL));

TEST_F(StreamTest, AnotherNodeCannotLockTheLastByteOfA65536ByteFileDuringACall) {
  Open(kivtest::Bytes(65536, 'q'));
  Peer peer({"open", file, "r+b", kDenyNone, "probe", "65535", "1"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ScopedDelay delay;  // the probe's own short locks are retried without sleeping
  char line[16];
  while (!peer.HasReported()) {  // until the peer's probe saw the lock, or gave up
    std::rewind(stream);
    fsgets(line, sizeof line, stream);
  }
  EXPECT_EQ(peer.ReadLine(), "probe busy");
}

TEST_F(StreamTest, WrittenBytesAreInTheFileWhenTheLockGoes) {
  using Write = std::function<void(std::FILE*)>;
  const std::vector<Write> writes = {
      [](std::FILE* s) { EXPECT_EQ(fsputc('W', s), 'W'); },
      [](std::FILE* s) { EXPECT_GE(fsputs("W", s), 0); },
      [](std::FILE* s) { EXPECT_EQ(fsprintf(s, "%c", 'W'), 1); },
  };
  for (const Write& write : writes) {
    kivtest::WriteFile(file, "....");
    // A buffered stream of the caller's own: only the flush inside the lock puts the byte out.
    std::FILE* buffered = std::fopen(file.c_str(), "r+b");
    ASSERT_EQ(std::fseek(buffered, 2, SEEK_SET), 0);
    write(buffered);
    Peer peer({"open", file, "r+b", kDenyNone, "lockwait", "0", "4", "read", "0", "4"});
    ASSERT_EQ(peer.ReadLine(), "open ok");
    EXPECT_EQ(peer.ReadLine(), "lock ok");
    EXPECT_EQ(peer.ReadLine(), "2e2e572e");  // "..W."
    std::fclose(buffered);
  }
}

// fsgetstring over a stream: each call's string, what it returns and where the stream stands.
struct StringRead {
  uint16_t max;
  std::string string;
  long position;
};

struct StringCase {
  const char* name;
  std::string bytes;
  std::vector<StringRead> reads;
};

void PrintTo(const StringCase& c, std::ostream* out) { *out << c.name; }

class GetStringTest : public StreamTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(GetStringTest, ReadsUpToTheNulTheEndOrMaxCharacters) {
  Open(GetParam().bytes);
  for (const StringRead& read : GetParam().reads) {
    std::vector<char> buffer(read.max + 1u, 'Z');  // exactly max + 1 bytes
    const char* end = fsgetstring(buffer.data(), read.max, stream);
    EXPECT_EQ(std::string(buffer.data()), read.string);
    EXPECT_EQ(end, buffer.data() + read.string.size());
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(std::ftell(stream), read.position);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetStringTest,
    ::testing::Values(StringCase{"MaxZeroReadsNothing", std::string("abc\0", 4), {{0, "", 0}}},
                      StringCase{"ThreeLettersAndANul", std::string("abc\0", 4), {{10, "abc", 4}}},
                      StringCase{"SixLettersThreeAtATime",
                                 std::string("abcdef\0", 7),
                                 {{3, "abc", 3}, {3, "def", 6}, {3, "", 7}}},
                      StringCase{"EndWithoutNul", "ab", {{10, "ab", 2}, {10, "", 2}}},
                      StringCase{"EmptyFile", "", {{10, "", 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
