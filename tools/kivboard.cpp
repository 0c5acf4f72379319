// kivboard [--node DIRECTORY] [--json] VERB ...: looks at a board, changes a field of one of its
// records under the record's lock, checks it, repairs it, or makes a sample board.
// `kivboard --help` lists the verbs.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <kiv/general.h>

#include "boardfiles.h"
#include "codepage.h"
#include "verbs.h"

namespace {

using kivboard::Invocation;

// One row of the verb table: main finds the row by name, Help prints its synopsis, and the result
// of run becomes the exit status if the output was taken in full.
struct Verb {
  const char* name;
  const char* synopsis;
  int (*run)(const Invocation& call);
};

// Help lists the verbs in this order. The verb make has no row, because main hands it over before
// it searches the table and Help describes it separately.
const Verb kVerbs[] = {
    {"show", "show [NODE.DAT | SYSDAT1.DAT | SYSDAT2.DAT | DOORS.TMP DIRECTORY]\n"
             "       show FILE [RECORD] | users | user RECORD | user key=KEY\n"
             "       show conference NUMBER\n"
             "    Shows records, every field by name: the node's NODE.DAT (by default), a\n"
             "    configuration record, the records of a file of MWORK (all, or one), the\n"
             "    list of users, a user's USERS.DAT and USERS.SUP records and index entries,\n"
             "    or a conference's MCONF.DAT record and the records of its index file.",
     kivboard::Show},
    {"set", "set FILE [RECORD | DIRECTORY] FIELD=VALUE\n"
            "    Changes one field of one record under the record's lock, so that no other\n"
            "    node's change is undone, and shows it before and after. A number is decimal\n"
            "    or 0x hexadecimal; text is in code page 437 and fits its field with the\n"
            "    NUL; bytes are pairs of hexadecimal digits, the rest of the field zero.",
     kivboard::Set},
    {"check", "check\n"
              "    Checks every file of the board against what the nodes rely on: one line\n"
              "    per finding (the file, the record, what is wrong, what a node does because\n"
              "    of it, whether repair mends it), then a summary. A finding on a board in\n"
              "    use is reported only if it still holds when the file is read again under\n"
              "    its lock.",
     kivboard::Check},
    {"repair", "repair [--dry-run]\n"
               "    Mends what check says repair mends, and nothing else: sorts an index, drops\n"
               "    index entries past the last user, cuts a partial last record, gives\n"
               "    USERS.SUP the records that the users need. Each file is first copied to a\n"
               "    backup beside it (NAME.bak, or NAME.bak2 and on) and held deny-write while\n"
               "    it is mended. --dry-run says what it would do and changes nothing.",
     kivboard::Repair},
};

void Help() {
  std::printf(
      "usage: kivboard [--node DIRECTORY] [--json] VERB ...\n"
      "Looks at a board of a multi-node bulletin board, changes a field of a record,\n"
      "checks the board's files and repairs what can be mended, while the nodes run:\n"
      "every read and write takes the sharing modes and locks that the nodes take.\n\n"
      "  --node DIRECTORY  node 1's directory, with NODE.DAT and SYSDAT2.DAT\n"
      "                    (the current one)\n"
      "  --json            one JSON document instead of lines for a terminal\n"
      "  --help, --version\n\n");
  for (const Verb& verb : kVerbs) std::printf("kivboard %s\n\n", verb.synopsis);
  std::printf(
      "kivboard make [OPTION...] DIRECTORY\n"
      "    Makes a sample board, as makeboard does: kivboard make --help lists its\n"
      "    options.\n\n"
      "Exit status: 0 done (check: no finding), 1 check found something, 2 misuse,\n"
      "the verb could not run or wrote nothing to standard output, 3 set or repair\n"
      "changed the board but its report could not be written. Text goes out in UTF-8.\n");
}

// The status of misuse, of a verb that could not run, and of a run that changed nothing but
// whose output was lost: nothing of the board was written.
constexpr int kNothingWritten = 2;

// `status` when standard output took all that was printed, else `lost`.
int Finish(int lost, int status = 0) { return kivboard::Reported("kivboard", status, lost); }

// Gives back the misuse status, so that main can report and return in one statement.
int MisuseMessage(const std::string& problem) {
  std::fprintf(stderr, "kivboard: %s\nTry 'kivboard --help'.\n", kivboard::Printable(problem).c_str());
  return kNothingWritten;
}

// Takes the options out of the words after the verb; they may stand anywhere.
Invocation Parse(int first, int argc, char** argv, Invocation call) {
  // The call starts as a copy of the options given before the verb, so a later --node replaces an
  // earlier one, while --json can only be switched on.
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    // A word with a leading dash is still an ordinary word if it is a lone "-", contains "=" or
    // has a digit after the dash; "-5" thus reaches the verb, which judges it as a record number
    // or value. The cast is needed because isdigit is undefined for negative char values. A final
    // --node without a directory falls through to the unknown option.
    if (word == "--json") call.json = true;
    else if (word == "--dry-run") call.dryRun = true;
    else if (word == "--node" && i + 1 < argc) call.node = argv[++i];
    else if (word.rfind("--node=", 0) == 0) call.node = word.substr(7);
    else if (word.size() > 1 && word[0] == '-' && word.find('=') == std::string::npos && !std::isdigit(static_cast<unsigned char>(word[1])))
      throw kivboard::Misuse("unknown option " + word);
    else call.words.push_back(word);
  }
  // Catches "--node=" with nothing after it, as well as an empty argument after --node.
  if (call.node.empty()) throw kivboard::Misuse("--node needs node 1's directory");
  return call;
}

}  // namespace

int main(int argc, char** argv) {
  kivboard::FailWritesBeyondTheFileSizeLimit();
  Invocation global;
  int i = 1;
  // Only words before the verb are read here; the first one without a leading dash ends the loop
  // and is taken as the verb. Options after the verb are left to Parse.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string word = argv[i];
    // The comma operator prints first and then lets Finish judge the output: 0 if all of it was
    // taken, otherwise 2.
    if (word == "--help") return Help(), Finish(kNothingWritten);
    if (word == "--version") return std::printf("kivboard (kiv) %s\n", KivGetVersion()), Finish(kNothingWritten);
    if (word == "--json") global.json = true;
    else if (word == "--node" && i + 1 < argc) global.node = argv[++i];
    else if (word.rfind("--node=", 0) == 0) global.node = word.substr(7);
    else return MisuseMessage("unknown option " + word);
  }
  if (i == argc) return MisuseMessage("no verb given: show, set, check, repair or make");
  const std::string verbName = argv[i];
  // Make gets the words from "make" on, so that "make" stands where a program name would. This
  // comes before the search for --help below, which leaves "kivboard make --help" to Make and its
  // own options.
  if (verbName == "make") return kivboard::Make(argc - i, argv + i, "kivboard make");
  // Looked for before Parse, which would refuse --help as an unknown option, and before the
  // toolkit starts, so help needs no board. It also answers when the verb is unknown.
  for (int w = i + 1; w < argc; ++w) {
    if (std::strcmp(argv[w], "--help") == 0) return Help(), Finish(kNothingWritten);
  }
  for (const Verb& verb : kVerbs) {
    if (verbName != verb.name) continue;
    try {
      const Invocation call = Parse(i + 1, argc, argv, global);
      // Both combinations are refused before StartToolkit, so misuse is reported even where no
      // board can be opened.
      if (call.dryRun && verbName != "repair") throw kivboard::Misuse("--dry-run belongs to repair");
      if (call.json && verbName == "repair") throw kivboard::Misuse("--json belongs to show, set and check");
      kivboard::StartToolkit();
      const int status = verb.run(call);
      // ChangedTheBoard is asked only after the verb has run. Lost output then gives a status that
      // tells a caller whether the board was changed, so that a set or repair already made is not
      // taken for one that did nothing.
      return Finish(kivboard::ChangedTheBoard() ? kivboard::kChangedButNotReported : kNothingWritten, status);
    } catch (const kivboard::Misuse& problem) {
      return MisuseMessage(problem.what());
    } catch (const std::exception& problem) {
      // What the verb has printed so far is pushed out first, so that it comes before the error
      // message when both streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "kivboard: could not run: %s\n", kivboard::Printable(problem.what()).c_str());
      return kNothingWritten;
    }
  }
  // Reached only if no row matched, since a matching verb returns from inside the loop whether it
  // succeeds or throws.
  return MisuseMessage("unknown verb " + verbName + ": show, set, check, repair or make");
}
