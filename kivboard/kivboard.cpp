// kivboard [--node DIRECTORY] [--json] VERB ...: looks at a board, changes a field of one of its
// records under the record's lock, checks it, repairs it, or makes a sample board.
// `kivboard --help` lists the verbs.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "boardfiles.h"
#include "codepage.h"
#include "verbs.h"

namespace {

using kivboard::Invocation;
using kivboard::Misuse;

// An option of a verb: its name, the word after it (null: none), and how it is taken.
struct Option {
  const char* name;
  const char* argument;
  void (*take)(const std::string& value, Invocation& call);  // throws Misuse for a value it refuses
};

// How long set waits for another node at most: a whole number of seconds from 1 to an hour.
void TakeWait(const std::string& value, Invocation& call) {
  const bool digits = !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
  if (!digits || std::stoul(value) < 1 || std::stoul(value) > 3600) {
    throw Misuse("--wait takes a number of seconds from 1 to 3600, not '" + value + "'");
  }
  call.waitSeconds = unsigned(std::stoul(value));
}

const Option kNode = {"--node", "DIRECTORY", [](const std::string& value, Invocation& call) { call.node = value; }};
const Option kJson = {"--json", nullptr, [](const std::string&, Invocation& call) { call.json = true; }};
const Option kDryRun = {"--dry-run", nullptr, [](const std::string&, Invocation& call) { call.dryRun = true; }};
const Option kWait = {"--wait", "SECONDS", TakeWait};
// Those that every verb but make takes, before its name or after it.
const Option* const kEveryVerbs[] = {&kNode};

struct Verb {
  const char* name;
  // After "kivboard ": the verb's synopsis and what it does, as --help prints them.
  const char* help;
  std::vector<const Option*> options;  // its own, beside kEveryVerbs
  int (*run)(const Invocation& call);
  // A verb of options of its own (make): given every word from its name on, its name in messages.
  int (*runWords)(int argc, char** argv, const std::string& program) = nullptr;
};

const Verb kVerbs[] = {
    {"show",
     "show [NODE.DAT | SYSDAT1.DAT | SYSDAT2.DAT | DOORS.TMP DIRECTORY]\n"
     "       show FILE [RECORD] | users | user RECORD | user key=KEY\n"
     "       show conference NUMBER\n"
     "    Shows records, every field by name: the node's NODE.DAT (by default), a\n"
     "    configuration record, the records of a file of MWORK (all, or one), the\n"
     "    list of users, a user's USERS.DAT and USERS.SUP records and index entries,\n"
     "    or a conference's MCONF.DAT record and the records of its index file.",
     {&kJson},
     kivboard::Show},
    {"set",
     "set [--wait SECONDS] FILE [RECORD | DIRECTORY] FIELD=VALUE\n"
     "    Changes one field of one record under the record's lock, so that no other\n"
     "    node's change is undone, and shows it before and after. A number is decimal\n"
     "    or 0x hexadecimal; text is in code page 437 and fits its field with the\n"
     "    NUL; bytes are pairs of hexadecimal digits, the rest of the field zero. A\n"
     "    record that another node holds is waited for as the nodes wait: a minute,\n"
     "    or --wait SECONDS (1 to 3600), then nothing is changed.",
     {&kJson, &kWait},
     kivboard::Set},
    {"check",
     "check\n"
     "    Checks every file of the board against what the nodes rely on: one line\n"
     "    per finding (the file, the record, what is wrong, what a node does because\n"
     "    of it, whether repair mends it), then a summary. A finding on a board in\n"
     "    use is reported only if it still holds when the file is read again under\n"
     "    its lock.",
     {&kJson},
     kivboard::Check},
    {"repair",
     "repair [--dry-run]\n"
     "    Mends what check says repair mends, and nothing else: sorts an index, drops\n"
     "    index entries past the last user, cuts a partial last record, gives\n"
     "    USERS.SUP the records that the users need. Each file is first copied to a\n"
     "    backup beside it (NAME.bak, or NAME.bak2 and on) and held deny-write while\n"
     "    it is mended. --dry-run says what it would do and changes nothing.",
     {&kDryRun},
     kivboard::Repair},
    {"make",
     "make [OPTION...] DIRECTORY\n"
     "    Makes a sample board, as makeboard does: kivboard make --help lists its\n"
     "    options.",
     {},
     nullptr,
     kivboard::Make},
};

// "a, b or c" of the names that `keep` keeps, in the table's order.
template <typename Keep>
std::string Listed(Keep keep, const char* last) {
  std::vector<std::string> names;
  for (const Verb& verb : kVerbs) {
    if (keep(verb)) names.emplace_back(verb.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  }
  return text;
}

std::string VerbNames() {
  return Listed([](const Verb&) { return true; }, " or ");
}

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
  for (const Verb& verb : kVerbs) std::printf("kivboard %s\n\n", verb.help);
  std::printf(
      "Exit status: 0 done (check: no finding), 1 check found something, 2 misuse,\n"
      "the verb could not run or wrote nothing to standard output, 3 set or repair\n"
      "changed the board but its report could not be written. Text goes out in UTF-8.\n");
}

// The status of misuse, of a verb that could not run, and of a run that changed nothing but
// whose output was lost: nothing of the board was written.
constexpr int kNothingWritten = 2;

// `status` when standard output took all that was printed, else `lost`.
int Finish(int lost, int status = 0) { return kivboard::Reported("kivboard", status, lost); }

int MisuseMessage(const std::string& problem) {
  std::fprintf(stderr, "kivboard: %s\nTry 'kivboard --help'.\n", kivboard::Printable(problem).c_str());
  return kNothingWritten;
}

// The option that `word` names among `options` ("--wait" or "--wait=5"), or null.
const Option* Find(const std::string& word, const std::vector<const Option*>& options) {
  for (const Option* option : options) {
    const std::size_t length = std::strlen(option->name);
    const bool valued = option->argument != nullptr && word.size() > length && word[length] == '=';
    if (word.compare(0, length, option->name) == 0 && (word.size() == length || valued)) return option;
  }
  return nullptr;
}

// Takes the option of argv[*i] (and its value, the next word unless after '='), moving *i past
// what it took.
void Take(const Option& option, int* i, int argc, char** argv, Invocation& call) {
  const std::string word = argv[*i];
  if (option.argument == nullptr) return option.take("", call);
  if (word.size() > std::strlen(option.name)) return option.take(word.substr(std::strlen(option.name) + 1), call);
  if (*i + 1 == argc) throw Misuse(std::string(option.name) + " needs " + option.argument);
  option.take(argv[++*i], call);
}

bool LooksLikeAnOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-' && word.find('=') == std::string::npos &&
         !std::isdigit(static_cast<unsigned char>(word[1]));
}

// Takes the verb's options out of the words after its name; they may stand anywhere. An option
// of another verb is said to be that verb's.
Invocation Parse(const Verb& verb, int first, int argc, char** argv, Invocation call) {
  std::vector<const Option*> options(std::begin(kEveryVerbs), std::end(kEveryVerbs));
  options.insert(options.end(), verb.options.begin(), verb.options.end());
  for (int i = first; i < argc; ++i) {
    const std::string word = argv[i];
    if (const Option* option = Find(word, options)) {
      Take(*option, &i, argc, argv, call);
      continue;
    }
    if (!LooksLikeAnOption(word)) {
      call.words.push_back(word);
      continue;
    }
    const std::string owners = Listed([&](const Verb& other) { return Find(word, other.options) != nullptr; }, " and ");
    throw Misuse(owners.empty() ? "unknown option " + word : word.substr(0, word.find('=')) + " belongs to " + owners);
  }
  if (call.node.empty()) throw Misuse("--node needs node 1's directory");
  // An option taken before the verb's name, that the verb does not take.
  if (call.json && Find("--json", verb.options) == nullptr) {
    throw Misuse("--json belongs to " +
                 Listed([](const Verb& other) { return Find("--json", other.options) != nullptr; }, " and "));
  }
  return call;
}

int Run(const Verb& verb, int first, int argc, char** argv, const Invocation& global) {
  try {
    const Invocation call = Parse(verb, first, argc, argv, global);
    kivboard::StartToolkit();
    const int status = verb.run(call);
    return Finish(kivboard::ChangedTheBoard() ? kivboard::kChangedButNotReported : kNothingWritten, status);
  } catch (const Misuse& problem) {
    return MisuseMessage(problem.what());
  } catch (const std::exception& problem) {
    std::fflush(stdout);
    std::fprintf(stderr, "kivboard: could not run: %s\n", kivboard::Printable(problem.what()).c_str());
    return kNothingWritten;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kivboard::FailWritesBeyondTheFileSizeLimit();
  Invocation global;
  int i = 1;
  try {
    for (; i < argc && argv[i][0] == '-'; ++i) {
      const std::string word = argv[i];
      if (word == "--help") return Help(), Finish(kNothingWritten);
      if (word == "--version") return std::printf("kivboard (kiv) %s\n", KivGetVersion()), Finish(kNothingWritten);
      const Option* option = Find(word, {&kNode, &kJson});
      if (option == nullptr || (option == &kNode && word == "--node" && i + 1 == argc)) {
        return MisuseMessage("unknown option " + word);
      }
      Take(*option, &i, argc, argv, global);
    }
  } catch (const Misuse& problem) {
    return MisuseMessage(problem.what());
  }
  if (i == argc) return MisuseMessage("no verb given: " + VerbNames());
  const std::string name = argv[i];
  for (const Verb& verb : kVerbs) {
    if (name != verb.name) continue;
    if (verb.runWords != nullptr) return verb.runWords(argc - i, argv + i, std::string("kivboard ") + verb.name);
    for (int w = i + 1; w < argc; ++w) {
      if (std::strcmp(argv[w], "--help") == 0) return Help(), Finish(kNothingWritten);
    }
    return Run(verb, i + 1, argc, argv, global);
  }
  return MisuseMessage("unknown verb " + name + ": " + VerbNames());
}
