// makeboard [OPTION...] DIRECTORY: makes a sample board in DIRECTORY and prints node 1's
// directory, from which privlvl runs. `makeboard --help` lists the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "board.h"

namespace {

using kivboard::BoardLayout;
using kivboard::BoardSize;

// The options write into this one object as they are read. An option that is not given leaves the
// default, such as 10 users, and a repeated count keeps its last value.
struct Settings {
  BoardSize size;
  BoardLayout layout;
};

// The whole text must be one decimal number within low and high, both included. The value is
// stored even when the result is false, so callers must look at the result first.
bool ParseNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  // The first test is needed for empty text, where strtol stops at once on the NUL and gives 0,
  // which would otherwise pass as a number. "12x" fails because end points at the x, and a number
  // too big for long is clamped by strtol and then fails the range unless the range reaches that
  // far.
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}

// Leaves the count untouched when the text is refused. The upper bound is the largest 16-bit
// signed number, which keeps a user's record number within the int16_t of an index entry.
bool SetCount(const char* text, int* count) {
  long value = 0;
  if (!ParseNumber(text, 0, 32767, &value)) return false;
  *count = int(value);
  return true;
}

struct Option {
  const char* name;
  const char* argument;  // null: the option takes none
  const char* help;
  // Null only for --help, which main recognises by that and handles itself.
  bool (*set)(const char* value, Settings& board);  // false: the value is not valid
};

const Option kOptions[] = {
    {"--users", "N", "users in USERS.DAT, USERS.SUP, USERS.IDX and ALIAS.IDX (10)",
     [](const char* v, Settings& s) { return SetCount(v, &s.size.users); }},
    {"--conferences", "N", "message conferences in MCONF.DAT (4)",
     [](const char* v, Settings& s) { return SetCount(v, &s.size.conferences); }},
    {"--file-areas", "N", "file areas in FAREA.DAT (3)",
     [](const char* v, Settings& s) { return SetCount(v, &s.size.fileAreas); }},
    {"--level", "N", "node 1's security level in NODE.DAT, -32768 to 32767 (10)",
     [](const char* v, Settings& s) {
       long value = 0;
       const bool valid = ParseNumber(v, -32768, 32767, &value);
       // Stored before the check is known, so 40000 would be narrowed here, but main ends the run
       // on false before the level is used.
       s.size.level = std::int16_t(value);
       return valid;
     }},
    {"--no-aliases", nullptr, "aliases disabled in SYSDAT1.DAT, and no ALIAS.IDX",
     [](const char*, Settings& s) {
       s.size.aliases = false;
       return true;
     }},
    {"--main-directory", "PATH",
     "the main directory as SYSDAT2.DAT names it (by default DIRECTORY/BOARD,\n"
     "                         as an absolute path): at most 81 characters; 81 leave no room for the\n"
     "                         NUL, which privlvl refuses. A drive letter, as in 'C:\\BBS', stands for\n"
     "                         DIRECTORY: privlvl then runs with KIV_DRIVE_C=DIRECTORY. A relative\n"
     "                         path starts in node 1's directory.",
     [](const char* v, Settings& s) {
       s.layout.mainDirectory = v;
       // Refuses an empty path, as "--main-directory=" would give.
       return *v != '\0';
     }},
    {"--without", "FILE",
     "leaves FILE out: NODE.DAT, SYSDAT2.DAT, SYSDAT1.DAT, MCONF.DAT,\n"
     "                         FAREA.DAT, USERS.DAT, USERS.SUP, USERS.IDX or ALIAS.IDX; may be repeated",
     [](const char* v, Settings& s) {
       s.layout.leftOut.emplace_back(v);
       return true;
     }},
    {"--help", nullptr, "prints this help and exits", nullptr},
};

void Help() {
  std::printf(
      "usage: makeboard [OPTION...] DIRECTORY\n"
      "Makes a sample board in DIRECTORY: node 1's directory DIRECTORY/NODE1 with NODE.DAT and\n"
      "SYSDAT2.DAT, and the main directory that SYSDAT2.DAT names with SYSDAT1.DAT and MWORK (the\n"
      "conference, file-area and user files and the user indexes). Prints node 1's directory, from\n"
      "which privlvl runs. Files of the board already in DIRECTORY are overwritten.\n\n");
  for (const Option& option : kOptions) {
    const std::string synopsis = std::string(option.name) + (option.argument ? std::string(" ") + option.argument : "");
    // The longest synopsis, "--main-directory PATH", has 21 characters and fits the 22 columns.
    // Two spaces, the column and one more space put the help text at column 25, which is the
    // indent of the continuation lines in the table; a longer option name needs both changed.
    std::printf("  %-22s %s\n", synopsis.c_str(), option.help);
  }
}

// Status 2 marks a wrong command line; a board that could not be made gives 1.
int Misuse(const std::string& problem) {
  std::fprintf(stderr, "makeboard: %s\nTry 'makeboard --help'.\n", problem.c_str());
  return 2;
}

// The name must match in full, as abbreviations are not accepted. The pointer leads into the
// constant table and stays valid for the whole run.
const Option* Find(const std::string& name) {
  for (const Option& option : kOptions) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Settings board;
  std::string directory;
  // After "--", a word with a leading dash is taken as the directory.
  bool options = true;  // until "--"
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (options && word == "--") {
      options = false;
    } else if (options && word.size() > 1 && word[0] == '-') {
      const std::size_t equals = word.find('=');
      // "--users=20" is looked up as "--users". Without an equals sign the position is npos, and
      // substr then gives the whole word.
      const Option* option = Find(word.substr(0, equals));
      if (option == nullptr) return Misuse("unknown option " + word);
      // Help ends the run here, so no DIRECTORY is needed, but a wrong option before --help is
      // reported first.
      if (option->set == nullptr) {
        Help();
        return 0;
      }
      std::string value;
      if (option->argument == nullptr && equals != std::string::npos) return Misuse(word.substr(0, equals) + " takes no value");
      // The value follows the equals sign or is the next word, taken whatever it looks like, so
      // "--level -5" works. Advancing i keeps that word from being read again as an option or the
      // directory.
      if (option->argument != nullptr) {
        if (equals != std::string::npos) value = word.substr(equals + 1);
        else if (i + 1 < argc) value = argv[++i];
        else return Misuse(std::string(option->name) + " needs " + option->argument);
      }
      if (!option->set(value.c_str(), board)) return Misuse("invalid " + std::string(option->name) + " '" + value + "'");
    } else if (directory.empty()) {
      directory = word;
    } else {
      return Misuse("one directory only, not " + directory + " and " + word);
    }
  }
  if (directory.empty()) return Misuse("no DIRECTORY given");
  try {
    const kivboard::Board made = kivboard::MakeBoard(directory, board.size, board.layout);
    // Standard output carries this line alone, so a script can capture the directory; the note
    // about the drive goes to standard error.
    std::printf("%s\n", made.node.string().c_str());
    if (const char drive = kivboard::DriveLetter(board.layout.mainDirectory)) {
      std::fprintf(stderr, "The main directory is on drive %c:, which is %s: run privlvl with KIV_DRIVE_%c=%s\n", drive,
                   directory.c_str(), drive, std::filesystem::absolute(directory).string().c_str());
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "makeboard: %s\n", error.what());
    return 1;
  }
  return 0;
}
