// The buffered text reader: line ends, Ctrl-Z, chunk boundaries, the table of open readers, and
// a reference model of the rules run over random text.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kiv/sfiles.h>

#include "reader_model.h"
#include "support.h"

namespace {

using kivtest::Bytes;
using kivtest::Peer;
using kivtest::ScopedDelay;
using kivtest::TempDir;

// The tests take this as the number of bytes of one refill, so a character at offset 30719 ends
// the first chunk and one at 30720 starts the second. It also goes to bgets as n, so it must fit
// in an int16_t.
constexpr std::size_t kChunk = 30720;
const std::string kDenyNone = std::to_string(KIV_SH_DENYNO);
using readermodel::Line;
using readermodel::Text;

const std::string CR = "\r", LF = "\n", CtrlZ = "\x1A";

// Reads until the -1 of bgetc. The result stays an int until the end is ruled out: byte FFh must
// arrive as 255, since a char of -1 would look like the end of the text.
std::string ReadWithBgetc(BFILE* reader) {
  std::string text;
  for (int c; (c = bgetc(reader)) != -1;) {
    EXPECT_GE(c, 0);
    EXPECT_LE(c, 255);
    text += char(c);
  }
  return text;
}

// The lines of bgets with size n, joined. REQUIRES: a text without NUL bytes.
std::string ReadWithBgets(BFILE* reader, int n) {
  std::string text;
  // With no spare room behind the n bytes, AddressSanitizer reports a terminator or character
  // stored past the end.
  std::vector<char> line(std::size_t(n), 'Q');  // exactly n bytes
  while (char* got = bgets(line.data(), int16_t(n), reader)) {
    EXPECT_EQ(got, line.data());
    const std::string piece(line.data(), std::strlen(line.data()));
    EXPECT_FALSE(piece.empty()) << "bgets gave an empty line";
    // An empty piece would not bring the loop any nearer to the end. With n of 1, for one, bgets
    // returns the buffer and reads nothing, so the loop would never finish.
    if (piece.empty()) break;
    // A line ends after an LF, when it fills the buffer, or at the end of the text.
    EXPECT_TRUE(piece.size() == std::size_t(n - 1) || piece.back() == '\n' || bgetc(reader) == -1);
    text += piece;
  }
  return text;
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { IsShare = 1; }
  // Tests may leave readers open. The table is shared by the whole process and holds 20, so it is
  // emptied here for the next test.
  void TearDown() override {
    bcloseall();
    IsShare = 0;
  }
  // Writes the file afresh before opening it, so a second call with the same name replaces the
  // content. A failed open is recorded but does not stop the test.
  BFILE* Open(const std::string& bytes, const std::string& name = "TEXT.TXT") {
    kivtest::WriteFile(dir / name, bytes);
    BFILE* reader = bopen((dir / name).c_str());
    EXPECT_NE(reader, nullptr);
    return reader;
  }
  TempDir dir;
};

// A file and the characters that the reader hands out for it.
struct TextCase {
  const char* name;
  std::string bytes;
  std::string text;
};

// GoogleTest finds this by the type of its argument and prints the short name instead of the
// members, which can be texts of a million characters.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class ReaderTextTest : public ReaderTest, public ::testing::WithParamInterface<TextCase> {};

// A reader goes forward only, so each way of reading opens the file anew. With n of 80 a text is
// handed out in many pieces; 32000 is more than a chunk, so a single call has to carry on across a
// refill.
TEST_P(ReaderTextTest, BgetcAndBgetsHandOutTheText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(ReadWithBgetc(Open(c.bytes)), c.text);
  // ReadWithBgets measures its pieces with strlen, which would cut them at a NUL byte.
  if (c.text.find('\0') == std::string::npos) {
    EXPECT_EQ(ReadWithBgets(Open(c.bytes), 80), c.text);
    EXPECT_EQ(ReadWithBgets(Open(c.bytes), 32000), c.text);
  }
  EXPECT_EQ(Text(c.bytes), c.text);  // and the model of the random test agrees
}

const std::string kFiller = Bytes(kChunk, 'f');
// Puts what follows at the given offset, which may be at most kChunk because the filler is no
// longer. FillTo(kChunk - 2) + CR + CR places the CRs at 30718 and 30719, the last two bytes of
// the first chunk.
std::string FillTo(std::size_t offset) { return kFiller.substr(0, offset); }

// A run of CRs vanishes when an LF follows it and is kept before anything else, Ctrl-Z and the end
// of the file included. The literals are split after \x1A because the letters c and d would
// otherwise be read as more hex digits, and NulByte gives its length because a plain literal would
// end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Small, ReaderTextTest,
    ::testing::Values(TextCase{"CrLf", "a\r\nb", "a\nb"}, TextCase{"CrCrLf", "\r\r\n", "\n"},
                      TextCase{"CrCrLetter", "\r\rx", "\r\rx"}, TextCase{"CrAtTheEnd", "x\r", "x\r"},
                      TextCase{"LfCr", "\n\r", "\n\r"}, TextCase{"CrLfCrLf", "\r\n\r\n", "\n\n"},
                      TextCase{"CtrlZInTheMiddle", "ab\x1A" "cd\r\n", "ab"},
                      TextCase{"CrBeforeCtrlZ", "\r\x1A\n", "\r"}, TextCase{"CrsBeforeCtrlZ", "\r\r\x1A", "\r\r"},
                      TextCase{"NulByte", std::string("a\0b", 3), std::string("a\0b", 3)},
                      TextCase{"HighBytes", "\xFF\x80", "\xFF\x80"}, TextCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether CRs at the end of a chunk count depends on bytes that are not read yet. In
// TwoCrsEndAChunkCrLfFollows the CRs lie at 30718 to 30720 and the LF at 30721, so all three must
// go. A million CRs fill 32 chunks and part of another, so the run has to be remembered across
// many refills.
INSTANTIATE_TEST_SUITE_P(
    ChunkBoundaries, ReaderTextTest,
    ::testing::Values(
        TextCase{"CrEndsAChunkLfFollows", FillTo(kChunk - 1) + CR + LF + "z", FillTo(kChunk - 1) + LF + "z"},
        TextCase{"CrEndsAChunkLetterFollows", FillTo(kChunk - 1) + CR + "x", FillTo(kChunk - 1) + CR + "x"},
        TextCase{"TwoCrsEndAChunkLetterFollows", FillTo(kChunk - 2) + CR + CR + "x", FillTo(kChunk - 2) + CR + CR + "x"},
        TextCase{"ThreeCrsEndAChunkCrFollows", FillTo(kChunk - 3) + CR + CR + CR + CR + "x",
                 FillTo(kChunk - 3) + CR + CR + CR + CR + "x"},
        TextCase{"TwoCrsEndAChunkCrLfFollows", FillTo(kChunk - 2) + CR + CR + CR + LF, FillTo(kChunk - 2) + LF},
        TextCase{"TwoCrsEndAChunkCtrlZFollows", FillTo(kChunk - 2) + CR + CR + CtrlZ + "x", FillTo(kChunk - 2) + CR + CR},
        TextCase{"CrEndsTheFileAtAChunkEnd", FillTo(kChunk - 1) + CR, FillTo(kChunk - 1) + CR},
        TextCase{"CtrlZInTheSecondChunk", kFiller + "ab" + CtrlZ + "cd", kFiller + "ab"},
        TextCase{"AMillionCrsThenLf", Bytes(1'000'000, '\r') + LF + "y", LF + "y"},
        TextCase{"AMillionCrsThenLetter", Bytes(1'000'000, '\r') + "x", Bytes(1'000'000, '\r') + "x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderTest, CtrlZEndsTheTextForGood) {
  BFILE* reader = Open("ab\x1A" "cd");
  EXPECT_EQ(reader->BytesRead, 0);
  EXPECT_EQ(ReadWithBgetc(reader), "ab");
  // Both counters show that nothing is left to fetch, although "cd" lies behind the Ctrl-Z. The
  // repeated calls below would hand it out if the reader went on.
  EXPECT_EQ(reader->BytesRead, reader->FileLength);
  EXPECT_EQ(reader->BytesLeft, 0);
  char line[8] = "kept";
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(bgetc(reader), -1);
    EXPECT_EQ(bgets(line, sizeof line, reader), nullptr);
  }
  EXPECT_STREQ(line, "kept");
}

TEST_F(ReaderTest, BgetsStoresANulByteLikeAnyOther) {
  BFILE* reader = Open(std::string("a\0b\r\nc", 6));
  char line[8] = "QQQQQQQ";
  EXPECT_EQ(bgets(line, sizeof line, reader), line);
  // All 8 bytes are compared: the NUL of the text is the second, the CR is gone, the terminator
  // follows the LF, and the rest of the buffer is as it was.
  EXPECT_EQ(std::string(line, sizeof line), std::string("a\0b\n\0QQ\0", 8));
}

TEST_F(ReaderTest, BgetsStopsAfterAnLfOrAfterNMinusOneCharacters) {
  BFILE* reader = Open("abcdefgh\r\nij");
  char line[4];
  // With n of 4 a piece has at most three characters. The dropped CR takes no room, so "gh" and
  // its LF still fit in one piece.
  const std::vector<std::string> expected = {"abc", "def", "gh\n", "ij"};
  for (const std::string& piece : expected) {
    EXPECT_EQ(bgets(line, 4, reader), line);
    EXPECT_EQ(std::string(line), piece);
  }
  std::strcpy(line, "kep");
  EXPECT_EQ(bgets(line, 4, reader), nullptr);  // the end, nothing read: the buffer as it was
  EXPECT_STREQ(line, "kep");
}

TEST_F(ReaderTest, BgetsWithNOfOneReadsNothingAndBelowOneStoresNothing) {
  BFILE* reader = Open("ab");
  char line[2] = {'Q', 'Q'};
  EXPECT_EQ(bgets(line, 1, reader), line);
  EXPECT_EQ(line[0], '\0');
  line[0] = 'Q';
  EXPECT_EQ(bgets(line, 0, reader), nullptr);
  EXPECT_EQ(bgets(line, -5, reader), nullptr);
  EXPECT_EQ(line[0], 'Q');
  // None of the three calls consumed a character, so the text still starts at its first one.
  EXPECT_EQ(bgetc(reader), 'a');
}

TEST_F(ReaderTest, AFileOneByteLongerThanAChunkIsReadInTwoRefills) {
  BFILE* reader = Open(Bytes(kChunk, 'a') + "b");
  EXPECT_EQ(reader->FileLength, 30721);
  EXPECT_EQ(bgetc(reader), 'a');
  EXPECT_EQ(reader->BytesRead, 30720);
  // BytesRead counts what was fetched from the file, BytesLeft what is still to be handed out of
  // the chunk: 30720 less the one character taken.
  EXPECT_EQ(reader->BytesLeft, 30719);
  char line[kChunk];
  // The buffer has room for 30719 characters, just what the chunk still holds. BytesRead must
  // therefore stay at 30720; a refill ahead of need would show as 30721.
  EXPECT_EQ(bgets(line, kChunk, reader), line);  // the rest of the first chunk, no more
  EXPECT_EQ(std::strlen(line), kChunk - 1);
  EXPECT_EQ(reader->BytesRead, 30720);
  EXPECT_EQ(bgetc(reader), 'b');
  EXPECT_EQ(reader->BytesRead, 30721);
  EXPECT_EQ(bgetc(reader), -1);
}

TEST_F(ReaderTest, EachChunkIsReadUnderALockOfItsBytes) {
  const std::string file = dir / "TEXT.TXT";
  kivtest::WriteFile(file, Bytes(kChunk, 'a') + "b");
  // The peer holds byte 30720, the first of the second chunk. Its two answers are awaited before
  // the reader opens, so the lock is surely in place.
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "30720", "1", "wait", "unlock", "30720", "1"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay;
  BFILE* reader = bopen(file.c_str());
  std::string text;
  for (std::size_t i = 0; i < kChunk; ++i) text += char(bgetc(reader));
  EXPECT_EQ(text, Bytes(kChunk, 'a'));
  EXPECT_TRUE(delay.sleeps().empty());  // the first chunk does not reach the held byte
  EXPECT_EQ(bgetc(reader), -1);         // the second one does
  EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait());
  // A failed refill must not move BytesRead, as the next attempt starts from it. The -1 here is
  // therefore not final, unlike the one after a Ctrl-Z.
  EXPECT_EQ(reader->BytesRead, 30720);
  peer.Continue();
  EXPECT_EQ(peer.ReadLine(), "unlocked");
  EXPECT_EQ(bgetc(reader), 'b');  // the failed refill is tried again
  EXPECT_EQ(bgetc(reader), -1);
}

TEST_F(ReaderTest, CrsBeforeAChunkThatCannotBeReadAreCrsUntilItIsRead) {
  const std::string file = dir / "TEXT.TXT";
  // The CRs lie at 30717 to 30719 and the LF at 30720, the byte that the peer holds. The reader
  // thus has the whole run but cannot see what follows it.
  kivtest::WriteFile(file, FillTo(kChunk - 3) + CR + CR + CR + LF);
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "30720", "1", "wait", "unlock", "30720", "1"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay;
  BFILE* reader = bopen(file.c_str());
  char line[kChunk];
  // With this n bgets takes 30717 characters, the filler alone, and stops right before the first
  // CR without having to decide about the run.
  EXPECT_EQ(bgets(line, kChunk - 2, reader), line);
  EXPECT_EQ(std::string(line), FillTo(kChunk - 3));
  EXPECT_EQ(bgetc(reader), '\r');  // the refill after the CRs failed
  EXPECT_EQ(delay.sleeps(), kivtest::FullLockWait());
  peer.Continue();
  EXPECT_EQ(peer.ReadLine(), "unlocked");
  EXPECT_EQ(bgetc(reader), '\n');  // the two CRs left and the LF
  EXPECT_EQ(bgetc(reader), -1);
}

TEST_F(ReaderTest, AnEmptyFileGivesTheEndAtOnceWithoutALock) {
  const std::string file = dir / "EMPTY.TXT";
  kivtest::WriteFile(file, "");
  // The peer holds the bytes where a first chunk would lie, so an attempt to lock them would show
  // as sleeps.
  Peer peer({"open", file, "r+b", kDenyNone, "lock", "0", "100", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ASSERT_EQ(peer.ReadLine(), "lock ok");
  ScopedDelay delay;
  BFILE* reader = bopen(file.c_str());
  char line[8];
  EXPECT_EQ(bgetc(reader), -1);
  EXPECT_EQ(bgets(line, sizeof line, reader), nullptr);
  EXPECT_EQ(reader->BytesRead, 0);
  EXPECT_TRUE(delay.sleeps().empty());
  peer.Continue();
}

TEST_F(ReaderTest, AMissingFileGivesNullAtOnce) {
  ScopedDelay delay;
  EXPECT_EQ(bopen((dir / "MISSING.TXT").c_str()), nullptr);
  EXPECT_TRUE(delay.sleeps().empty());
}

TEST_F(ReaderTest, TwentyReadersAtOnceAndAFreedSlotIsTakenAgain) {
  std::vector<BFILE*> readers;
  // Reader i holds the one letter 'A' + i, which tells the readers apart later: number 8 must
  // still give 'I'.
  for (int i = 0; i < 20; ++i) readers.push_back(Open(std::string(1, char('A' + i)), "R" + std::to_string(i)));
  // The 21st open fails without opening the file: had it tried, the peer's deny-all would
  // have cost 60 sleeps.
  const std::string held = dir / "HELD.TXT";
  kivtest::WriteFile(held, "h");
  Peer peer({"open", held, "r+b", "16", "wait"});
  ASSERT_EQ(peer.ReadLine(), "open ok");
  ScopedDelay delay;
  EXPECT_EQ(bopen(held.c_str()), nullptr);
  EXPECT_TRUE(delay.sleeps().empty());
  bclose(readers[7]);
  BFILE* reopened = Open("again", "AGAIN.TXT");
  EXPECT_EQ(bopen(held.c_str()), nullptr);  // full again: the freed slot was taken
  EXPECT_TRUE(delay.sleeps().empty());
  EXPECT_EQ(ReadWithBgetc(reopened), "again");
  EXPECT_EQ(bgetc(readers[8]), 'I');  // the others are untouched
  bclose(nullptr);
  bcloseall();
  // Twenty opens succeed again only if bcloseall gave back every slot, the one taken a second time
  // included.
  for (int i = 0; i < 20; ++i) EXPECT_NE(Open("x", "R" + std::to_string(i)), nullptr);
  peer.Continue();
}

TEST_F(ReaderTest, BcloseFreesOnlyAReaderThatTheTableHolds) {
  BFILE* closedByAll = Open("a");
  bcloseall();
  // The pointer no longer leads to a live reader, so bclose has to look it up in the table by its
  // value before it touches what it points to.
  bclose(closedByAll);  // closed already: left alone, not freed a second time
  BFILE stranger{};
  bclose(&stranger);  // never opened
  BFILE* reader = Open("b", "B.TXT");
  EXPECT_EQ(ReadWithBgetc(reader), "b");
}

// A file that another node cuts shorter than FileLength and then makes whole again: the refill
// that came up short hands out nothing, and the next one reads from byte BytesRead.
struct CutCase {
  const char* name;
  // The file has `length` bytes, `readBefore` characters are taken from it, and then it is cut to
  // `cutTo`. That must lie between BytesRead and `length`, so that the refill gets some of its
  // bytes but not all.
  std::size_t length, readBefore, cutTo;
};
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class ReaderCutTest : public ReaderTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(ReaderCutTest, RefillAfterACutReadsFromBytesRead) {
  const CutCase& c = GetParam();
  std::string bytes;
  // Letters in a cycle of 26 reveal a refill from the wrong place. Going on from the cut at 35000
  // instead of 30720 would skip 4280 bytes, which is no multiple of 26.
  for (std::size_t i = 0; i < c.length; ++i) bytes += char('a' + i % 26);
  BFILE* reader = Open(bytes);
  std::string text;
  // Stops with the chunk used up, or before the first one is read, so that the next bgetc must
  // refill.
  for (std::size_t i = 0; i < c.readBefore; ++i) text += char(bgetc(reader));
  std::filesystem::resize_file(dir / "TEXT.TXT", c.cutTo);
  EXPECT_EQ(bgetc(reader), -1);
  EXPECT_EQ(bgetc(reader), -1);  // and again, while the file stays short
  kivtest::WriteFile(dir / "TEXT.TXT", bytes);
  EXPECT_EQ(text + ReadWithBgetc(reader), bytes);
}

// In the second case the refill at 30720 asks for the 9280 bytes up to 40000 and finds 4280.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ReaderCutTest,
    ::testing::Values(CutCase{"BeforeTheFirstChunk", 100, 0, 50},
                      CutCase{"AfterTheFirstChunk", 40000, kChunk, 35000}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// What PlainEnd promises a program's bgetc macro: the bytes from NextChar to it lie in the
// buffer's text and need no rule.
::testing::AssertionResult PlainEndHoldsPlainBytes(const BFILE* reader) {
  if (reader->PlainEnd <= reader->NextChar) return ::testing::AssertionSuccess();
  if (reader->PlainEnd - reader->NextChar > reader->BytesLeft) return ::testing::AssertionFailure() << "past the text";
  for (const unsigned char* at = reader->NextChar; at < reader->PlainEnd; ++at) {
    if (*at == '\r' || *at == '\n' || *at == 0x1A) {
      return ::testing::AssertionFailure() << "byte " << int(*at) << " at " << (at - reader->Buffer);
    }
  }
  return ::testing::AssertionSuccess();
}

// bgetc as a program has it (the header's macro), the library's function and its slow path.
using Getc = int16_t (*)(BFILE*);
const Getc kGetcs[] = {[](BFILE* reader) { return bgetc(reader); }, [](BFILE* reader) { return (bgetc)(reader); },
                       bgetcslow};

// Random text of CRs, LFs, Ctrl-Zs and letters, in runs that fall across the chunk boundaries
// at random, read by a random mix of bgetc's three ways and bgets: the same characters as the
// model, and PlainEnd as the header promises it after every call.
TEST_F(ReaderTest, RandomTextReadsAsTheModelSays) {
  std::mt19937 random(20240605);
  auto below = [&](std::size_t n) { return std::size_t(random() % n); };
  for (int round = 0; round < 150; ++round) {
    std::string bytes;
    const std::size_t size = below(3 * kChunk);
    while (bytes.size() < size) {
      const std::size_t kind = below(100);
      const std::size_t run = below(8) == 0 ? below(70000) + 1 : below(4) + 1;
      if (kind < 35) bytes.append(run, '\r');
      else if (kind < 55) bytes.append(below(2) + 1, '\n');
      else if (kind < 56 && below(8) == 0) bytes += '\x1A';
      else bytes.append(below(60) + 1, char('a' + below(26)));
    }
    const std::string text = Text(bytes);
    BFILE* reader = Open(bytes);
    std::size_t at = 0;
    for (bool done = false; !done;) {
      ASSERT_TRUE(PlainEndHoldsPlainBytes(reader)) << "round " << round << " at " << at;
      if (below(3) == 0) {
        const int c = kGetcs[below(3)](reader);
        ASSERT_EQ(c, at < text.size() ? int((unsigned char)text[at]) : -1) << "round " << round << " at " << at;
        done = c == -1;
        ++at;
      } else {
        const int n = below(4) == 0 ? int(below(32000)) + 1 : int(below(100)) + 1;
        std::vector<char> line(static_cast<std::size_t>(n));
        char* got = bgets(line.data(), int16_t(n), reader);
        if (at >= text.size() && n > 1) {
          ASSERT_EQ(got, nullptr) << "round " << round;
          done = true;
          continue;
        }
        ASSERT_EQ(got, line.data()) << "round " << round << " at " << at;
        const std::string expected = Line(text, at, n);
        ASSERT_EQ(std::string(line.data(), std::strlen(line.data())), expected) << "round " << round << " at " << at;
        at += expected.size();
      }
    }
    bclose(reader);
  }
}

}  // namespace
