// show: the board's records, every field by name, for a terminal or as one JSON document.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "boardfiles.h"
#include "codepage.h"
#include "records.h"
#include "verbs.h"

namespace kivboard {
namespace {

// The records shown by one call, printed together at the end: as one JSON document, or one
// block of lines each.
class Report {
 public:
  // The form is fixed here because Add renders each record at once. Nothing is printed before
  // Print, so a Stop thrown halfway leaves no partial document on stdout.
  explicit Report(bool json) : json_(json) {}
  // The bytes from `at` on must hold a whole record of the layout; callers make sure of that, as
  // nothing here checks it.
  void Add(const Layout& layout, const std::string& bytes, std::size_t at, long number) {
    const auto* record = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    items_.push_back(json_ ? RecordJson(layout, record, number) : RecordText(layout, record, number));
  }
  // Notes are printed after the records, and in the text form alone: Print leaves them out of
  // JSON, whose document they would break.
  void Note(const std::string& line) { notes_ += line + "\n"; }
  int Print(const std::string& key = "records") const {
    if (json_) {
      std::string document = "{" + JsonString(key) + ": [";
      // Comparing addresses finds the first item, which takes no separator before it. With no
      // items the document is still valid: {"records": []}.
      for (const std::string& item : items_) document += (&item == items_.data() ? "" : ",\n  ") + item;
      std::printf("%s]}\n", document.c_str());
    } else {
      for (const std::string& item : items_) std::printf("%s%s", &item == items_.data() ? "" : "\n", item.c_str());
      std::printf("%s", notes_.c_str());
    }
    return 0;
  }
  // Takes an object that is already JSON, for rows such as those of ShowUsers that are not one
  // record of one file.
  void AddRaw(const std::string& item) { items_.push_back(item); }
  bool json() const { return json_; }

 private:
  bool json_;
  std::vector<std::string> items_;
  std::string notes_;
};

// Stops unless the file is there and regular, so callers can use the bytes without looking at
// presence. It does not check the length: AddRecords counts whole records, and ShowFile tests a
// configuration record itself.
BoardFile Present(const Layout& layout, const std::string& directory = "") {
  BoardFile file = ReadRecords(layout.file, layout.size, directory);
  if (file.presence == Presence::kMissing) throw Stop(file.name + " is missing (" + file.dosPath + ")");
  if (file.presence != Presence::kRegular) throw Stop(file.name + " is not a regular file (" + file.dosPath + ")");
  return file;
}

// Record n of a file, or every record when n is 0: of a file longer than a node's record
// numbers reach, the records that they reach, and a note of the rest.
void AddRecords(Report& report, const Layout& layout, const BoardFile& file, long n) {
  const long count = std::min(RecordCount(file, layout.size), kMostRecords);
  if (n == 0 && RecordCount(file, layout.size) > count) {
    report.Note(file.name + " holds " + std::to_string(RecordCount(file, layout.size)) + " records; a node reaches the first " +
                std::to_string(count) + ", shown above");
  }
  // Also catches an index entry that leads past the last user, before the offset below is computed
  // from it.
  if (n > count) throw Stop(file.name + " holds " + std::to_string(count) + " records, not " + std::to_string(n));
  // Numbers start at 1 and offsets at 0: record 3 of 6-byte entries starts at byte 12. With n 0
  // and an empty file the loop does not run.
  for (long r = n == 0 ? 1 : n; r <= (n == 0 ? count : n); ++r) report.Add(layout, file.bytes, std::size_t(r - 1) * layout.size, r);
}

// A user is named by record number or by key: "5" or "key=2654435761" (or "key=0x9e3779b1").
struct UserName {
  // Stays 0 when a key is given; RecordNumber never returns 0, so the two forms cannot be
  // confused.
  long record = 0;
  std::optional<std::uint32_t> key;
};

UserName ParseUser(const std::string& word) {
  if (word.rfind("key=", 0) != 0) return {RecordNumber(word, "user"), std::nullopt};
  // The field is copied, so that it does not depend on the temporary layout, which ends with this
  // statement. Default counts do, since index entries have one size on any board.
  const Field keyField = *FieldOf(LayoutFor("USERS.IDX", {}), "UserKey");
  std::string problem;
  const std::optional<std::string> bytes = ParseValue(keyField, word.substr(4), &problem);
  if (!bytes) throw Misuse("user " + problem);
  std::uint32_t key = 0;
  // ParseValue gives the bytes as the record stores them, so they are copied into the key, not
  // parsed again.
  std::memcpy(&key, bytes->data(), sizeof key);
  return {0, key};
}

std::vector<UserIndexEntry> Entries(const BoardFile& index) {
  // The division drops a partial last entry: 20 bytes hold 3 entries of 6, and the last 2 bytes
  // are ignored.
  std::vector<UserIndexEntry> entries(index.bytes.size() / sizeof(UserIndexEntry));
  std::memcpy(entries.data(), index.bytes.data(), entries.size() * sizeof(UserIndexEntry));
  return entries;
}

// The indexes as a node loads them: the first NumberOfUsers entries of each.
struct Indexes {
  std::vector<UserIndexEntry> users, aliases;
};

Indexes LoadIndexes(const BoardSize& counts) {
  Indexes indexes;
  // Read without Present, so a missing index does not stop the call as a missing USERS.DAT would.
  indexes.users = Entries(ReadRecords("USERS.IDX", sizeof(UserIndexEntry)));
  // With aliases disabled the list stays empty, and the code that walks both lists needs no case
  // of its own.
  if (counts.aliases) indexes.aliases = Entries(ReadRecords("ALIAS.IDX", sizeof(UserIndexEntry)));
  // Entries beyond the number of users are cut by position, whatever record they name: of 12
  // entries on a board of 10 users, the last 2 go.
  if (indexes.users.size() > std::size_t(counts.users)) indexes.users.resize(std::size_t(counts.users));
  if (indexes.aliases.size() > std::size_t(counts.users)) indexes.aliases.resize(std::size_t(counts.users));
  return indexes;
}

// The record that a key leads to, as KivSearchUSERSIDX finds it; 0 when none.
long Search(const Indexes& indexes, std::uint32_t key) {
  // USERS.IDX goes first, so a key in both indexes leads to the record that USERS.IDX gives. The
  // scan is linear and works on an unsorted index too.
  for (const auto* list : {&indexes.users, &indexes.aliases}) {
    for (const UserIndexEntry& entry : *list) {
      if (entry.UserKey == key) return entry.UserRecordNumber;
    }
  }
  return 0;
}

// Shows the user's records of USERS.DAT and USERS.SUP, then the index entries that lead to them.
// The word is parsed before the board is entered, so misuse is reported without opening a file.
int ShowUser(const Invocation& call, Report& report) {
  const UserName name = ParseUser(call.words.size() > 1 ? call.words[1] : "");
  EnterBoard(call.node);
  const BoardSize counts = BoardCounts();
  const Indexes indexes = LoadIndexes(counts);
  const long n = name.key ? Search(indexes, *name.key) : name.record;
  // A record number is at least 1, so 0 comes from a key, and words[1] is then known to start with
  // "key=".
  if (n == 0) throw Stop("no index of the board holds the key " + call.words[1].substr(4));
  const Layout users = LayoutFor("USERS.DAT", counts);
  AddRecords(report, users, Present(users), n);
  const Layout supplemental = LayoutFor("USERS.SUP", counts);
  // Without conferences and file areas a record of USERS.SUP has no bytes, and there is nothing to
  // show.
  if (supplemental.size > 0) AddRecords(report, supplemental, Present(supplemental), n);
  for (const auto& [file, list] : {std::pair{"USERS.IDX", &indexes.users}, std::pair{"ALIAS.IDX", &indexes.aliases}}) {
    const Layout named = LayoutFor(file, counts);
    for (std::size_t e = 0; e < list->size(); ++e) {
      if ((*list)[e].UserRecordNumber != n) continue;
      const std::string bytes(reinterpret_cast<const char*>(&(*list)[e]), sizeof(UserIndexEntry));
      // The number is the entry's place in its index, from 1, not the user's record number. The
      // entry's bytes were copied alone, hence offset 0.
      report.Add(named, bytes, 0, long(e + 1));
    }
  }
  return report.Print();
}

// One line per user: record number, keys, MessagesPosted.
int ShowUsers(const Invocation& call, Report& report) {
  EnterBoard(call.node);
  const BoardSize counts = BoardCounts();
  const Indexes indexes = LoadIndexes(counts);
  const BoardFile users = Present(LayoutFor("USERS.DAT", counts));
  std::map<long, std::pair<std::string, std::string>> keys;
  // Regroups the indexes by user record, so that each user's keys are found without a search. If
  // several entries name one record, the last one's key is shown.
  for (const UserIndexEntry& e : indexes.users) keys[e.UserRecordNumber].first = std::to_string(e.UserKey);
  for (const UserIndexEntry& e : indexes.aliases) keys[e.UserRecordNumber].second = std::to_string(e.UserKey);
  if (!report.json()) report.Note("Record  UserKey     AliasKey    MessagesPosted");
  for (long n = 1; n <= RecordCount(users, sizeof(USERSDATA)); ++n) {
    USERSDATA record;
    // Copied out because a record inside the byte string need not be aligned for USERSDATA.
    std::memcpy(&record, users.bytes.data() + std::size_t(n - 1) * sizeof record, sizeof record);
    // A user that no index names gets an empty pair here, shown as null in JSON and as blanks in
    // the table.
    const auto& [key, alias] = keys[n];
    if (report.json()) {
      report.AddRaw("{\"record\": " + std::to_string(n) + ", \"UserKey\": " + (key.empty() ? "null" : key) +
                    ", \"AliasKey\": " + (alias.empty() ? "null" : alias) +
                    ", \"MessagesPosted\": " + std::to_string(record.MessagesPosted) + "}");
    } else {
      char line[80];
      // The widths match the heading above; 10 columns hold the largest 32-bit key, 4294967295.
      std::snprintf(line, sizeof line, "%6ld  %-10s  %-10s  %14u", n, key.c_str(), alias.c_str(), record.MessagesPosted);
      report.Note(line);
    }
  }
  return report.Print("users");
}

// A conference's record of MCONF.DAT and its messages: the records of its index file, and the
// count of its pointer file.
int ShowConference(const Invocation& call, Report& report) {
  const long c = RecordNumber(call.words.size() > 1 ? call.words[1] : "", "conference");
  EnterBoard(call.node);
  const BoardSize counts = BoardCounts();
  const Layout conferences = LayoutFor("MCONF.DAT", counts);
  // Comes before the conference's own files are looked for, so a number beyond MCONF.DAT stops
  // with that file's record count.
  AddRecords(report, conferences, Present(conferences), c);
  const Layout index = LayoutFor(ConferenceFile(int(c), "IDX"), counts);
  const BoardFile idx = Present(index);
  // Only the number of records is wanted, so Present is not used and a missing pointer file does
  // not stop the call.
  std::vector<BoardFile> ptr = {Named(ConferenceFile(int(c), "PTR"))};
  ReadFiles(ptr, false);
  AddRecords(report, index, idx, 0);
  report.Note(ptr[0].name + " holds " + std::to_string(RecordCount(ptr[0], ptr[0].recordSize)) + " records");
  return report.Print();
}

int ShowFile(const Invocation& call, Report& report) {
  // A bare "show" means NODE.DAT. The name is put in upper case, so "users.dat" works too.
  const std::string name = UpperCase(call.words.empty() ? "NODE.DAT" : call.words[0]);
  const kiv_file_info* row = LayoutFor(name, {}).row;  // throws Misuse for a name of no file
  const bool configuration = row->family == KIV_FAMILY_CONFIGURATION;
  const bool inDirectory = row->place == KIV_PLACE_CALLERS_DIRECTORY;
  if (inDirectory && call.words.size() < 2) throw Misuse(name + " needs the directory that holds it");
  const std::string directory = inDirectory ? call.words[1] : "";
  // 0 stands for all records, which is what a file of records gets without a number.
  const long n = !configuration && call.words.size() > 1 ? RecordNumber(call.words[1], name) : 0;
  EnterBoard(call.node);
  // The counts are read just for a layout that depends on them; NODE.DAT can be shown without
  // opening the files that give them.
  const Layout layout = LayoutFor(name, SizedByTheBoard(row) ? BoardCounts() : BoardSize{});
  const BoardFile file = Present(layout, directory);
  // A configuration file skips the record count of AddRecords, so this test keeps the fields from
  // being read past the end of a short file.
  if (configuration && file.bytes.size() < layout.size) {
    throw Stop(name + " holds " + std::to_string(file.bytes.size()) + " bytes, not the record's " + std::to_string(layout.size));
  }
  if (configuration) report.Add(layout, file.bytes, 0, 0);
  else AddRecords(report, layout, file, n);
  return report.Print();
}

}  // namespace

// The first word picks the view, and a word that is none of the three is taken as a file's name.
// "users" stands alone; the others take one word more, a number, key or directory.
int Show(const Invocation& call) {
  Report report(call.json);
  const std::string what = call.words.empty() ? "" : call.words[0];
  const std::size_t most = what == "users" ? 1 : 2;
  if (call.words.size() > most) throw Misuse("show takes at most " + std::to_string(most) + " words after it, not " + call.words.back());
  if (what == "users") return ShowUsers(call, report);
  if (what == "user") return ShowUser(call, report);
  if (what == "conference") return ShowConference(call, report);
  return ShowFile(call, report);
}

}  // namespace kivboard
