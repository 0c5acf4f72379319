// make (and makeboard): a sample board in DIRECTORY, node 1's directory printed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <sstream>
#include <string>

#include <kiv/general.h>

#include "board.h"
#include "records.h"
#include "verbs.h"

namespace kivboard {
namespace {

// The status of a run that made no board, for a cause other than misuse.
constexpr int kNothingMade = 1;

// What the command line asks for, filled option by option and handed to MakeBoard after the parse.
// A member that no option touches keeps the value that BoardSize or BoardLayout gives it.
struct Settings {
  BoardSize size;
  BoardLayout layout;
};

// Takes the whole text as one decimal number or refuses it: end must reach the terminator, so
// "12x" fails, and the empty text, which would pass that test, has its own. A number too large for
// long comes back from strtol as LONG_MAX or LONG_MIN, which the ranges used here exclude. *value
// is written even when the result is false, so the result must be looked at first.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

// One row of the table that both the parse in Make and the text of Help follow. A null set marks
// an option that Make answers itself, ending the run; form may be null where set cannot return
// false.
struct Option {
  const char* name;
  const char* argument;  // null: the option takes none
  const char* help;
  const char* form;      // what a valid value is, for the message of an invalid one
  bool (*set)(const char* value, Settings& board);  // false: the value is not valid
};

// The member to fill is a template argument, so each count gets a plain function that fits
// Option::set. A refused text leaves the member as it was.
template <int BoardSize::*count, long most = 32767>
bool SetCount(const char* text, Settings& s) {
  long value = 0;
  if (!ParseNumber(text, 0, most, &value)) return false;
  s.size.*count = int(value);
  return true;
}

// Help prints the rows in this order. A range stands both in a row's words and in its setter, so
// the two must change together: the 10922 of --users is kMostIndexEntries, 65535 / 6 rounded down.
const Option kOptions[] = {
    {"--users", "N", "users in USERS.DAT, USERS.SUP and the indexes (10)", "a number from 0 to 10922",
     SetCount<&BoardSize::users, kMostIndexEntries>},
    {"--conferences", "N", "message conferences in MCONF.DAT, each with its files M0001.PTR, .IDX and .TXT (4)",
     "a number from 0 to 32767", SetCount<&BoardSize::conferences>},
    {"--file-areas", "N", "file areas in FAREA.DAT (3)", "a number from 0 to 32767", SetCount<&BoardSize::fileAreas>},
    {"--messages", "N", "messages in each conference's M0001.IDX and .PTR (0)", "a number from 0 to 32767",
     SetCount<&BoardSize::messages>},
    {"--level", "N", "node 1's security level, -32768 to 32767 (10)", "a number from -32768 to 32767",
     [](const char* v, Settings& s) {
       long value = 0;
       const bool valid = ParseNumber(v, -32768, 32767, &value);
       // Stored before validity is reported: false ends the run as misuse, so a level cut to 16
       // bits never reaches MakeBoard.
       s.size.level = std::int16_t(value);
       return valid;
     }},
    {"--no-aliases", nullptr, "aliases disabled in SYSDAT1.DAT, and no ALIAS.IDX", nullptr,
     [](const char*, Settings& s) {
       s.size.aliases = false;
       return true;
     }},
    {"--main-directory", "PATH",
     "the main directory as SYSDAT2.DAT names it (by default DIRECTORY/BOARD, as an absolute path): at most 64 "
     "characters, which the toolkit extends by MWORK's names, and within DIRECTORY. A drive letter, as in "
     "'C:\\BBS', stands for DIRECTORY: privlvl then runs with KIV_DRIVE_C=DIRECTORY. A relative path starts in "
     "node 1's directory.",
     "a DOS path of 1 to 64 characters",
     [](const char* v, Settings& s) {
       s.layout.mainDirectory = v;
       return *v != '\0';
     }},
    {"--without", "FILE",
     "leaves FILE out: NODE.DAT, SYSDAT2.DAT, SYSDAT1.DAT, MCONF.DAT, FAREA.DAT, USERS.DAT, USERS.SUP, "
     "USERS.IDX or ALIAS.IDX; may be repeated",
     "the name of a file of the board, as --help lists them",
     [](const char* v, Settings& s) {
       // The name is added before it is looked up, since false ends the run anyway. The comparison
       // heeds letter case.
       s.layout.leftOut.emplace_back(v);
       return std::find(BoardFiles.begin(), BoardFiles.end(), s.layout.leftOut.back()) != BoardFiles.end();
     }},
    {"--force", nullptr, "overwrites the files of a board already in DIRECTORY", nullptr,
     [](const char*, Settings& s) {
       s.layout.overwrite = true;
       return true;
     }},
    {"--help", nullptr, "prints this help and exits", nullptr, nullptr},
    {"--version", nullptr, "prints the version and exits", nullptr, nullptr},
};

// An option's synopsis and its help, whose words are wrapped into lines of 79 columns at most,
// each starting in one column after the synopsis.
void PrintOption(const std::string& synopsis, const std::string& help) {
  constexpr std::size_t kColumn = 25;
  constexpr std::size_t kWidth = 79;
  std::string line = "  " + synopsis;
  // Pads to 24 characters; the space put before each word then makes the 25th. "  --users N" has
  // 11, so it gets 13 blanks.
  if (line.size() < kColumn - 1) line.resize(kColumn - 1, ' ');
  bool empty = true;  // no word of the help on this line yet
  std::istringstream words(help);
  for (std::string word; words >> word;) {
    // The 1 is the space before the word: after 70 characters a word of 8 still fits (79), one of
    // 9 wraps. The first word on a line is never moved, so an overlong one leaves no empty line
    // before it.
    if (!empty && line.size() + 1 + word.size() > kWidth) {
      std::printf("%s\n", line.c_str());
      line.assign(kColumn - 1, ' ');
    }
    line += " " + word;
    empty = false;
  }
  std::printf("%s\n", line.c_str());
}

void Help(const std::string& program) {
  std::printf(
      "usage: %s [OPTION...] DIRECTORY\n"
      "Makes a sample board in DIRECTORY: node 1's directory DIRECTORY/NODE1 with\n"
      "NODE.DAT and SYSDAT2.DAT, and the main directory that SYSDAT2.DAT names with\n"
      "SYSDAT1.DAT and MWORK (the conference, file-area and user files, the user\n"
      "indexes and each conference's files). Prints node 1's directory, from which\n"
      "privlvl runs. Writes nothing outside DIRECTORY and nothing through a link; a\n"
      "board already there is overwritten only with --force.\n\n",
      program.c_str());
  for (const Option& option : kOptions) {
    PrintOption(std::string(option.name) + (option.argument ? std::string(" ") + option.argument : ""), option.help);
  }
  std::printf(
      "\nExit status: 0 made, 1 nothing made, 2 misuse, 3 made but node 1's directory\n"
      "could not be written to standard output.\n");
}

const Option* Find(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

// Reads the words in order and returns 2 at the first misuse, before MakeBoard is called, so a bad
// command line makes no part of a board.
int Make(int argc, char** argv, const std::string& program) {
  const auto misuse = [&](const std::string& problem) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), problem.c_str(), program.c_str());
    return 2;
  };
  Settings board;
  board.layout.overwrite = false;
  std::string directory;
  bool options = true;  // until "--"
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options && word == "--") {
      options = false;
    } else if (options && word.size() > 1 && word[0] == '-') {
      // Without '=' this is npos and substr gives the whole word. The first '=' splits, so a value
      // may itself contain one.
      const std::size_t equals = word.find('=');
      const Option* option = Find(word.substr(0, equals));
      if (option == nullptr) return misuse("unknown option " + word);
      if (option->set == nullptr) {
        if (std::strcmp(option->name, "--version") == 0) std::printf("%s (kiv) %s\n", program.c_str(), KivGetVersion());
        else Help(program);
        // These options end the run at once, with later words unread. A help text or version that
        // could not be written gives 1 instead of 0.
        return Reported(program, 0, kNothingMade);
      }
      std::string value;
      if (option->argument == nullptr && equals != std::string::npos) return misuse(word.substr(0, equals) + " takes no value");
      if (option->argument != nullptr) {
        if (equals != std::string::npos) value = word.substr(equals + 1);
        else if (i + 1 < argc) value = argv[++i];
        else return misuse(std::string(option->name) + " needs " + option->argument);
      }
      if (!option->set(value.c_str(), board)) {
        return misuse("invalid " + std::string(option->name) + " '" + value + "': " + option->form);
      }
    } else if (directory.empty()) {
      directory = word;
    } else {
      std::string problem = "one directory only, not " + directory;
      problem += " and " + word;
      return misuse(problem);
    }
  }
  if (directory.empty()) return misuse("no DIRECTORY given");
  // Tested after the loop because either option may come last. 3276 conferences with 3 file areas
  // give 32760 + 6 = 32766 and pass; a fourth area gives 32768 and is refused.
  if (10L * board.size.conferences + 2L * board.size.fileAreas > 32767) {
    return misuse("--conferences and --file-areas: 10 x conferences + 2 x file areas,\n"
                  "the bytes of a user's record of USERS.SUP, may not exceed 32767");
  }
  try {
    const Board made = MakeBoard(directory, board.size, board.layout);
    NoteChange();
    std::printf("%s\n", made.node.string().c_str());
    // Zero means that the path names no drive. The hint goes to stderr, so that stdout carries
    // node 1's directory alone for a script to read.
    if (const char drive = DriveLetter(board.layout.mainDirectory)) {
      std::fprintf(stderr, "The main directory is on drive %c:, which is %s: run privlvl with KIV_DRIVE_%c=%s\n", drive,
                   directory.c_str(), drive, std::filesystem::absolute(directory).string().c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.what());
    return kNothingMade;
  }
  // The board exists by now, so a lost output must not return kNothingMade.
  return Reported(program, 0, kChangedButNotReported);
}

}  // namespace kivboard
