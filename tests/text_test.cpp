// The text helpers and the path join: one table of cases for each.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

namespace {

// Table-driven checks of in-place text edits and of the path join. The text tests pass their rows
// and the helper under test to ExpectEach, which edits a fresh buffer per row; the join tests
// build their own buffers, since a join takes two inputs and a destination.
struct TextCase {
  const char* given;
  const char* expected;
};

// Runs `change` on a copy of each case in a buffer of its own and compares the bytes.
template <typename Change>
void ExpectEach(std::initializer_list<TextCase> cases, Change change) {
  for (const TextCase& c : cases) {
    // Room for 63 characters and the NUL: strcpy checks no length, so a longer row needs a larger
    // buffer.
    char buffer[64];
    std::strcpy(buffer, c.given);
    change(buffer);
    EXPECT_STREQ(buffer, c.expected) << "given '" << c.given << "'";
  }
}

TEST(StripNewline, RemovesOneLineFeedAtTheEndOnly) {
  ExpectEach({{"line\n", "line"},
              {"line\r\n", "line\r"},
              {"\n", ""},
              {"line\n\n", "line\n"},
              {"", ""},
              {"line", "line"},
              {"\nline", "\nline"}},
             KivStripNewline);
}

TEST(StripSpaces, TrimsSpacesAtBothEndsAndNothingElse) {
  ExpectEach({{"  a b  ", "a b"},
              {"   ", ""},
              {" ", ""},
              {"", ""},
              {"a", "a"},
              {" a", "a"},
              {"a ", "a"},
              {"\tword ", "\tword"},
              {"word\r\n ", "word\r\n"}},
             KivStripSpaces);
}

TEST(InitialCaps, CapitalisesTheFirstCharacterOfEachSpaceSeparatedWord) {
  // Only a space starts a word: after a tab or hyphen, letters are lowered. In "3RD" the digit
  // takes the first place, so "RD" becomes "rd". Bytes above 0x7F stay unchanged.
  ExpectEach({{"hELLO wORLD", "Hello World"},
              {"  two  words", "  Two  Words"},
              {"well-KNOWN", "Well-known"},
              {"ROCK'N'ROLL", "Rock'n'roll"},
              {"(tEST)", "(test)"},
              {"3RD street", "3rd Street"},
              {"one\tTWO", "One\ttwo"},
              {"\xE9T\xC9 \xE0", "\xE9t\xC9 \xE0"},
              {"", ""}},
             KivInitialCaps);
  // ExpectEach drops the helper's result, so the returned pointer is checked here.
  char buffer[] = "x";
  EXPECT_EQ(KivInitialCaps(buffer), buffer);
}

TEST(MakePathName, JoinsWithOneBackslash) {
  // A closing backslash is not doubled, but a closing slash still gains one. Percent signs pass
  // through as plain text.
  const struct {
    const char* directory;
    const char* fileName;
    const char* expected;
  } cases[] = {
      {"D:\\BOARD", "USERS.DAT", "D:\\BOARD\\USERS.DAT"},
      {"D:\\BOARD\\", "USERS.DAT", "D:\\BOARD\\USERS.DAT"},
      {"", "USERS.DAT", "\\USERS.DAT"},
      {"D:", "USERS.DAT", "D:\\USERS.DAT"},
      {"D:/BOARD/", "USERS.DAT", "D:/BOARD/\\USERS.DAT"},
      {"D:\\BOARD", "", "D:\\BOARD\\"},
      {"D:\\100%s", "%d.DAT", "D:\\100%s\\%d.DAT"},
  };
  for (const auto& c : cases) {
    char destination[64];
    EXPECT_EQ(KivMakePathName(destination, c.directory, c.fileName), destination);
    EXPECT_STREQ(destination, c.expected) << "'" << c.directory << "' and '" << c.fileName << "'";
  }
}

TEST(MakePathName, WritesNoMoreThanTheJoinedPath) {
  // The path grows from 8 to 11 characters, its NUL lands at index 11, and the four '=' from index
  // 12 must survive. The destination is also the directory argument, so the join must work in
  // place.
  char destination[] = "D:\\BOARD\0=======";
  KivMakePathName(destination, destination, "AB");
  EXPECT_EQ(std::string(destination, sizeof destination), std::string("D:\\BOARD\\AB\0====\0", sizeof destination));
}

}  // namespace
