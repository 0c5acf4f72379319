// The numbered-record files of MWORK: offsets, counts, conference files, repeated transfers and
// the two parts of a supplemental record.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using kivtest::Bytes;
using kivtest::FatalMessageOf;
using kivtest::Peer;
using kivtest::ReadFile;
using kivtest::ScopedDelay;
using kivtest::TempDir;
using kivtest::WriteFile;

// Peer takes its commands as text, so the share mode is passed as a decimal string.
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);

// The members that have records, with their files opened for conference 7.
struct Member {
  // The name under MWORK. For the conference files it must agree with the number 7 fixed in the
  // open lambda, since the tests write and read the file by this name.
  const char* file;
  // A plain function pointer without arguments, so the openers that take a conference number are
  // wrapped in lambdas that capture nothing.
  void (*open)();
  void (*read)(int16_t);
  void (*write)(int16_t);
  int16_t (*count)();
  // The toolkit's own global record, which read fills and write sends; a test looks at it or
  // changes it between the two calls.
  void* buffer;
  // The record's length in the file, from which the tests work out every offset and count.
  std::size_t size;
};

const Member kMConf = {"MCONF.DAT", KivOpenMCONFDAT, KivReadMCONFDAT, KivWriteMCONFDAT, KivNumberInMCONFDAT,
                       &MConfData, 256};
const Member kPtr = {"M0007.PTR", [] { KivOpenMnnnnPTR(7); }, KivReadMnnnnPTR, KivWriteMnnnnPTR,
                     KivNumberInMnnnnPTR, &MPtrData, 239};
const Member kIdx = {"M0007.IDX", [] { KivOpenMnnnnIDX(7); }, KivReadMnnnnIDX, KivWriteMnnnnIDX,
                     KivNumberInMnnnnIDX, &MIdxData, 16};
const Member kFArea = {"FAREA.DAT", KivOpenFAREADAT, KivReadFAREADAT, KivWriteFAREADAT, KivNumberInFAREADAT,
                       &FAreaData, 1280};
const Member kUsers = {"USERS.DAT", KivOpenUSERSDAT, KivReadUSERSDAT, KivWriteUSERSDAT, KivNumberInUSERSDAT,
                       &UsersData, 256};

// `count` records of `size` bytes, each beginning with its own number (16 bits) so that a
// record read from the wrong offset shows.
std::string Records(std::size_t size, int count) {
  std::string bytes;
  for (int k = 1; k <= count; ++k) {
    // The filler differs between neighbouring records but repeats after 256 of them, so the number
    // in the first two bytes is what tells distant records apart.
    std::string record(size, char(k * 7 + 1));
    // Low byte first: record 300 is 0x012C and begins 2C 01. The size must be at least 2 for both
    // bytes to fit.
    record[0] = char(k & 0xFF);
    record[1] = char(k >> 8);
    bytes += record;
  }
  return bytes;
}

// Built from pointer and length because a record may hold zero bytes, at which a plain C string
// would end.
std::string BufferOf(const Member& member) { return {static_cast<const char*>(member.buffer), member.size}; }

using NumberedFileTest = kivtest::MainDirectoryTest;

TEST_F(NumberedFileTest, RecordNIsReadAndWrittenAtNMinusOneTimesItsSize) {
  struct Case {
    const Member& member;
    int records;
    int16_t n;
  } cases[] = {
      {kUsers, 200, 1}, {kUsers, 200, 200}, {kMConf, 3, 3}, {kIdx, 8, 5},
      {kFArea, 300, 300},  // at byte 299 x 1,280, beyond the first 64 KB
      {kPtr, 1000, 1000},  // at byte 999 x 239
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member.file) + " record " + std::to_string(c.n));
    const std::string content = Records(c.member.size, c.records);
    // Computed in size_t, as the product outgrows 16 bits: record 300 of FAREA.DAT starts at 299 x
    // 1,280 = 382,720.
    const std::size_t offset = std::size_t(c.n - 1) * c.member.size;
    WriteFile(MWork(c.member.file), content);
    c.member.open();
    c.member.read(c.n);
    EXPECT_EQ(BufferOf(c.member), content.substr(offset, c.member.size));
    // A value that none of the chosen records is filled with, so that a write which did nothing,
    // or went elsewhere, shows.
    std::memset(c.member.buffer, 0xEE, c.member.size);
    c.member.write(c.n);
    // The whole file is compared, not just the record, so a byte changed before or after it fails
    // too.
    EXPECT_EQ(ReadFile(MWork(c.member.file)), content.substr(0, offset) + Bytes(c.member.size, '\xEE') +
                                                  content.substr(offset + c.member.size));
    // Run by hand between cases, so that each one opens its file anew instead of going on with the
    // handle of the case before.
    TearDown();
    SetUp();
  }
}

TEST_F(NumberedFileTest, CountIsWholeRecordsAndAMissingFileIsCreatedEmpty) {
  struct Case {
    const Member& member;
    int length;  // -1: no file
    // Length divided by record size, rounded down: 1,000 bytes of USERS.DAT are 3 records of 256
    // with 232 bytes over, and 716 bytes of M0007.PTR are 2 of 239 with 238 over.
    int16_t count;
  } cases[] = {
      {kUsers, 1000, 3}, {kUsers, 0, 0}, {kPtr, 239 * 2 + 238, 2}, {kIdx, 49, 3},
      {kFArea, 1279, 0}, {kMConf, -1, 0},
      {kIdx, 16 * 40000, 32767},  // no 16-bit record number reaches further
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member.file) + " of " + std::to_string(c.length) + " bytes");
    // With -1 nothing is written, and MCONF.DAT is in no other case, so opening it has to create
    // it.
    if (c.length >= 0) WriteFile(MWork(c.member.file), Bytes(std::size_t(c.length), 'c'));
    c.member.open();
    EXPECT_EQ(c.member.count(), c.count);
    // Neither opening nor counting may cut or extend the file, a partial last record included. For
    // the missing file, max turns -1 into the expected length 0, and file_size would throw if it
    // had not been created.
    EXPECT_EQ(fs::file_size(MWork(c.member.file)), std::uintmax_t(std::max(c.length, 0)));
    TearDown();
    SetUp();
  }
}

TEST_F(NumberedFileTest, WriteOfCountPlusOneAddsARecordAtTheEnd) {
  const std::string content = Records(256, 2);
  WriteFile(MWork("USERS.DAT"), content);
  KivOpenUSERSDAT();
  std::memset(&UsersData, 'u', sizeof UsersData);
  // Two records are there, so this writes record 3, at byte 512, exactly the end of the file.
  KivWriteUSERSDAT(KivNumberInUSERSDAT() + 1);
  // Counted through the same handle, so the new record must show without opening the file again.
  EXPECT_EQ(KivNumberInUSERSDAT(), 3);
  EXPECT_EQ(ReadFile(MWork("USERS.DAT")), content + Bytes(256, 'u'));
}

TEST_F(NumberedFileTest, ConferenceNumberNamesItsFilesWithAtLeastFourDigits) {
  for (int16_t conference : {0, 7, 12345}) {
    KivOpenMnnnnPTR(conference);
    KivOpenMnnnnIDX(conference);
    KivOpenMnnnnTXT(conference);
    TearDown();
    SetUp();
  }
  // The files of all three conferences are listed together, and a set makes the directory's order
  // irrelevant. A file under any other name fails the comparison.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "MWORK")) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"M0000.IDX", "M0000.PTR", "M0000.TXT", "M0007.IDX", "M0007.PTR",
                                          "M0007.TXT", "M12345.IDX", "M12345.PTR", "M12345.TXT"}));
}

TEST_F(NumberedFileTest, HandleThatIsNullIsOpenedFirst) {
  WriteFile(MWork("MCONF.DAT"), Records(256, 2));
  WriteFile(MWork("FAREA.DAT"), Records(1280, 1));
  // No open call comes before this read, the count or the write below: each of the three has to
  // open its file itself.
  KivReadMCONFDAT(2);
  // The low byte of the record number that Records put first.
  EXPECT_EQ(MConfData.Data[0], 2);
  EXPECT_NE(MConfFile, nullptr);
  EXPECT_EQ(KivNumberInFAREADAT(), 1);
  std::memset(&UsersData, 'n', sizeof UsersData);
  // USERS.DAT does not exist yet, so this write has to create it as well as open it.
  KivWriteUSERSDAT(1);
  EXPECT_EQ(ReadFile(MWork("USERS.DAT")), Bytes(256, 'n'));
}

TEST_F(NumberedFileTest, RecordThatIsNotThereIsAReadErrorAndNumberBelowOneAWriteError) {
  // The file is 612 bytes long. Record 3 would need bytes 512 to 767, of which only the first 100
  // are there.
  WriteFile(MWork("USERS.DAT"), Records(256, 2) + Bytes(100, 'p'));  // a partial third record
  WriteFile(MWork("M0007.IDX"), "");
  KivOpenUSERSDAT();
  KivOpenMnnnnIDX(7);
  struct Case {
    const char* what;
    // The number -32768 is the lowest that 16 bits hold; one less, kept in 16 bits, would wrap to
    // 32767 and look like a valid position.
    void (*call)();
    const char* message;
  } cases[] = {
      {"record 0", [] { KivReadUSERSDAT(0); }, "Disk read error: USERS.DAT"},
      {"record -1", [] { KivReadUSERSDAT(-1); }, "Disk read error: USERS.DAT"},
      {"partial record", [] { KivReadUSERSDAT(3); }, "Disk read error: USERS.DAT"},
      {"past the end", [] { KivReadUSERSDAT(4); }, "Disk read error: USERS.DAT"},
      {"empty index file", [] { KivReadMnnnnIDX(1); }, "Disk read error: Conference IDX file"},
      {"write of record 0", [] { KivWriteUSERSDAT(0); }, "Disk write error: USERS.DAT"},
      {"write of record -32768", [] { KivWriteMnnnnIDX(-32768); }, "Disk write error: Conference IDX file"},
  };
  ScopedDelay delay;
  for (const Case& c : cases) EXPECT_EQ(FatalMessageOf(c.call), c.message) << c.what;
  // Not one sleep: these failures are reported at once and not retried as a busy lock would be.
  EXPECT_TRUE(delay.sleeps().empty());
  KivReadUSERSDAT(2);  // the handle still works after the failures
  EXPECT_EQ(UsersData.Reserved1[0], 2);
}

TEST_F(NumberedFileTest, WriteThatFailsForAnotherCauseThanALockIsAWriteError) {
#ifdef _WIN32
  GTEST_SKIP() << "the full disk is a POSIX file-size limit, which Windows does not have";
#else
  WriteFile(MWork("USERS.DAT"), Records(256, 1));
  // In a child, because a process without privileges cannot raise a hard limit again once it is
  // lowered, and the limit would hold for the later tests too.
  const auto result = kivtest::RunInChild([] {
    // By default this signal ends the process. Ignored, it lets the write fail with an error that
    // the toolkit can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Record 2 covers bytes 256 to 511, so at most its first 44 bytes fit below the limit.
    const rlimit full = {300, 300};  // a full disk after 300 bytes
    setrlimit(RLIMIT_FSIZE, &full);
    KivWriteUSERSDAT(2);
  });
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.output, "Disk write error: USERS.DAT");
#endif
}

TEST_F(NumberedFileTest, FileThatCanBeNeitherOpenedNorCreatedGivesItsMessage) {
  // This removes a directory only while it is empty, so it must come before any file is made in
  // MWORK.
  fs::remove(dir.path() / "MWORK");
  struct Case {
    void (*open)();
    const char* message;
  } cases[] = {
      {KivOpenMCONFDAT, "Unable to open: MCONF.DAT"},
      {[] { KivOpenMnnnnPTR(1); }, "Unable to open: Conference PTR file"},
      {[] { KivOpenMnnnnIDX(1); }, "Unable to open: Conference IDX file"},
      {[] { KivOpenMnnnnTXT(1); }, "Unable to open: Conference TXT file"},
      {KivOpenFAREADAT, "Unable to open: FAREA.DAT"},
      {KivOpenUSERSDAT, "Unable to open: USERS.DAT"},
      {KivOpenUSERSSUP, "Unable to open: USERS.SUP"},
  };
  for (const Case& c : cases) EXPECT_EQ(FatalMessageOf(c.open), c.message);
  // The failed opens must not have made the directory themselves.
  EXPECT_FALSE(fs::exists(dir.path() / "MWORK"));
}

TEST_F(NumberedFileTest, PathLongerThan81CharactersIsRefusedNotCut) {
  // The main directory is given relative to this one, so the path's length is exactly what the
  // test chooses, however long the temporary directory's own name is.
  kivtest::ScopedCurrentDirectory inDir(dir.path());
  // "/MWORK/" adds 7 characters, M0007.PTR 9 and M12345.IDX 10. From 64 the paths are 80 and 81
  // long and both open; from 65 they are 81 and 82, and only the second is refused.
  for (std::size_t length : {64, 65}) {
    const std::string main(length, 'd');
    fs::create_directories(main + "/MWORK");
    std::strcpy(Node1sMainDirectory, main.c_str());
    // An empty message means that the call ended without a fatal error.
    EXPECT_EQ(FatalMessageOf([] { KivOpenMnnnnPTR(7); }), "") << length;
    EXPECT_EQ(FatalMessageOf([] { KivOpenMnnnnIDX(12345); }),
              length == 64 ? "" : "Unable to open: Conference IDX file")
        << length;
  }
  EXPECT_TRUE(fs::exists(std::string(64, 'd') + "/MWORK/M12345.IDX"));
  std::set<std::string> names;  // nothing made under a cut name
  for (const auto& entry : fs::directory_iterator(std::string(65, 'd') + "/MWORK")) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"M0007.PTR"});
}

TEST_F(NumberedFileTest, RecordLockedBeyondAMinuteIsReadFromTheConferenceOpenedLast) {
  // Each file is filled with its conference's digit, so the bytes read tell which file they came
  // from.
  WriteFile(MWork("M0007.IDX"), Bytes(64, '7'));
  WriteFile(MWork("M0009.IDX"), Bytes(64, '9'));
  KivOpenMnnnnIDX(7);
  std::fclose(MIdxFile);  // as a caller moving to the next conference does
  KivOpenMnnnnIDX(9);
  // Bytes 16 to 31 are record 2 of the 16-byte records. The peer keeps them locked until Continue
  // lets it go on to the unlock.
  Peer peer({"open", MWork("M0009.IDX"), "r+b", kDenyNone, "lock", "16", "16", "wait", "unlock", "16", "16"});
  // Both answers are awaited before the read starts; otherwise it could get through before the
  // lock is held.
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay([&](int sleeps) {
    if (sleeps == 75) peer.Continue();  // in the second pass's lock attempts
    // From here on the sleeps take real time, so that the peer's process gets to run and unlock
    // before the attempts are used up.
    if (sleeps > 75) ScopedDelay::RealSleep(1);
  });
  KivReadMnnnnIDX(2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&MIdxData), 16), Bytes(16, '9'));
  EXPECT_GE(delay.sleeps().size(), 75u);  // a second pass, after the 60 attempts of the first
}

// A supplemental record with 4 conferences and 5 file areas: 50 bytes, record 3 at byte 100,
// its conference part bytes 100 to 139, its file-area part bytes 140 to 149.
class SupplementalRecordTest : public NumberedFileTest {
 protected:
  void SetUp() override {
    NumberedFileTest::SetUp();
    // The tests call SetUp again between cases, and without this the pattern would be appended to
    // the old one.
    file.clear();
    // Every byte holds its own offset, so a part read from the wrong place cannot match. The 200
    // bytes are four records of 50.
    for (int i = 0; i < 200; ++i) file += char(i);
    WriteFile(MWork("USERS.SUP"), file);
  }
  // Sets the toolkit's globals for a board of this size and points its two parts at the fixture's
  // arrays. The counts must not exceed 4 and 5, the arrays' lengths. A part without entries gets a
  // null pointer.
  void UseCounts(int16_t areas, int16_t fileAreas) {
    NumberOfMessageAreas = areas;
    NumberOfFileAreas = fileAreas;
    // With 4 and 5 this is 40 + 10 = 50 bytes a record.
    SupplementalLength = int16_t(10 * areas + 2 * fileAreas);
    UsersSupMessages = areas != 0 ? messages : nullptr;
    UsersSupFiles = fileAreas != 0 ? files : nullptr;
  }
  // The length follows the current count, so a part without entries gives an empty string.
  std::string Messages() const { return {reinterpret_cast<const char*>(messages), 10u * NumberOfMessageAreas}; }
  std::string Files() const { return {reinterpret_cast<const char*>(files), 2u * NumberOfFileAreas}; }
  std::string file;
  USERSSUPMESSAGE messages[4] = {};
  USERSSUPFILE files[5] = {};
};

struct HeldByte {
  // Offset in USERS.SUP of the single byte that the peer locks. 99 and 150 lie just outside record
  // 3, and the other values are the first and last bytes of its two parts.
  int byte;
  bool waits;
  bool conferencePartFirst;  // the conference part is already read while the transfer waits
};

class SupplementalLockTest : public SupplementalRecordTest, public ::testing::WithParamInterface<HeldByte> {};

TEST_P(SupplementalLockTest, EachPartWaitsOnlyForItsOwnBytes) {
  const HeldByte& held = GetParam();
  const std::string byte = std::to_string(held.byte);
  Peer peer({"open", MWork("USERS.SUP"), "r+b", kDenyNone, "lock", byte, "1", "wait", "unlock", byte, "1"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  UseCounts(4, 5);
  KivOpenUSERSSUP();
  // Stays false when the read never sleeps, as with bytes 99 and 150, where the peer is not told
  // to go on either.
  bool conferencePartRead = false;
  ScopedDelay delay([&](int sleeps) {
    if (sleeps == 1) {
      // Looked at on the first sleep, while the peer still holds its byte. The array started as
      // zeros, so a match means that the conference part has already arrived.
      conferencePartRead = Messages() == file.substr(100, 40);
      peer.Continue();
    }
    ScopedDelay::RealSleep(1);
  });
  KivReadUSERSSUP(3);
  EXPECT_EQ(!delay.sleeps().empty(), held.waits);
  EXPECT_EQ(conferencePartRead, held.conferencePartFirst);
  EXPECT_EQ(Messages(), file.substr(100, 40));
  EXPECT_EQ(Files(), file.substr(140, 10));
}

INSTANTIATE_TEST_SUITE_P(Bytes, SupplementalLockTest,
                         ::testing::Values(HeldByte{99, false, false}, HeldByte{100, true, false},
                                           HeldByte{139, true, false}, HeldByte{140, true, true},
                                           HeldByte{149, true, true}, HeldByte{150, false, false}));

TEST_F(SupplementalRecordTest, PartWithoutEntriesIsSkipped) {
  struct Case {
    int16_t areas, fileAreas;
    // Record 2 starts one record length into the file, so the offset equals that length: 50, 40,
    // 10 and 0. In the last case nothing may change.
    std::size_t offset, length;  // the bytes that a write of record 2 changes
  } cases[] = {{4, 5, 50, 50}, {4, 0, 40, 40}, {0, 5, 10, 10}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.areas) + " conferences, " + std::to_string(c.fileAreas) + " file areas");
    UseCounts(c.areas, c.fileAreas);
    // Both arrays are filled whole, even where a count is 0, so that entries written by mistake
    // would show in the file.
    std::memset(messages, 'm', sizeof messages);
    std::memset(files, 'f', sizeof files);
    KivWriteUSERSSUP(2);
    const std::string written = Bytes(10u * c.areas, 'm') + Bytes(2u * c.fileAreas, 'f');
    EXPECT_EQ(ReadFile(MWork("USERS.SUP")), file.substr(0, c.offset) + written + file.substr(c.offset + c.length));
    // Cleared, so that the comparison below can only succeed with what the read brought back.
    std::memset(messages, 0, sizeof messages);
    std::memset(files, 0, sizeof files);
    KivReadUSERSSUP(2);
    EXPECT_EQ(Messages() + Files(), written);
    TearDown();
    // Also writes the 200 bytes afresh, so every case compares against the same unchanged file.
    SetUp();
  }
}

}  // namespace
