// set: one field of one record, changed under the record's held lock, shown before and after.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <kiv/general.h>

#include "boardfiles.h"
#include "codepage.h"
#include "handle.h"
#include "records.h"
#include "verbs.h"

namespace kivboard {
namespace {

// The words of a call: FILE [N | DIRECTORY] FIELD=VALUE.
struct Assignment {
  std::string file;
  std::string where;  // the record number, or DOORS.TMP's directory; empty for the others
  std::string field, value;
};

Assignment ParseWords(const std::vector<std::string>& words) {
  if (words.size() < 2 || words.size() > 3 || words.back().find('=') == std::string::npos) {
    throw Misuse("set takes FILE [RECORD] FIELD=VALUE, such as: set NODE.DAT NodeSecurityLevel=50");
  }
  const std::string& assignment = words.back();
  const std::size_t equals = assignment.find('=');
  return {UpperCase(words[0]), words.size() == 3 ? words[1] : "", assignment.substr(0, equals), assignment.substr(equals + 1)};
}

// The fields of a record that the board's counts lay out are known before the board is: the
// conference or file area that the name asks for is enough to check the name and the value.
BoardSize CountsForName(const kiv_file_info* row, const std::string& field) {
  BoardSize counts;
  counts.conferences = int(std::max(1L, RepetitionNamed(row, field, KIV_REPEAT_PER_CONFERENCE)));
  counts.fileAreas = int(std::max(1L, RepetitionNamed(row, field, KIV_REPEAT_PER_FILE_AREA)));
  return counts;
}

const Field& RequireField(const Layout& layout, const std::string& name) {
  const Field* field = FieldOf(layout, name);
  if (field == nullptr) throw Misuse(layout.file + " has no field " + name + "; its fields are " + FieldNames(layout));
  return *field;
}

// The board handle's open counts MCONF.DAT and FAREA.DAT, creating either empty when it is
// missing, as a node's start-up does, which changes what every record of USERS.SUP means; set
// creates nothing. The one of them that is missing, or nothing; nothing too when the main
// directory that holds them cannot be had, which no handle opens. (At a link the handle creates
// nothing either: it reads what the link leads to, or fails.)
std::optional<BoardFile> Uncounted() {
  if (!MainDirectoryProblem().empty()) return std::nullopt;
  std::vector<BoardFile> counted = {Named("MCONF.DAT"), Named("FAREA.DAT")};
  ReadFiles(counted, false);
  for (const BoardFile& file : counted) {
    if (file.presence == Presence::kMissing) return file;
  }
  return std::nullopt;
}

// A board whose main directory, or a file there, cannot be had is opened by no handle; yet the
// records of node 1's directory are what mends it (SYSDAT2.DAT's Node1sMainDirectory). They are
// changed then by the classic face's held-lock change of each, which reaches node 1's directory
// (the current one) alone, and waits as the classic face waits.
void ChangeInNodeDirectory(const kiv_file_info* row, const Field& field, const std::string& bytes, char* before) {
  using Change = void (*)(std::size_t, std::size_t, const void*, void*);
  const std::pair<const kiv_file_info*, Change> changes[] = {{kiv_file_find("NODE.DAT"), KivChangeNODEDAT},
                                                             {kiv_file_find("SYSDAT2.DAT"), KivChangeSYSDAT2DAT}};
  for (const auto& [file, change] : changes) {
    if (file == row) return change(field.offset, field.width, bytes.data(), before);
  }
  throw std::logic_error(std::string("no classic change of ") + row->name);
}

void Report(const Invocation& call, const Layout& layout, long n, const Field& field, const std::string& before,
            const std::string& after) {
  const auto* old = reinterpret_cast<const unsigned char*>(before.data());
  const auto* now = reinterpret_cast<const unsigned char*>(after.data());
  if (call.json) {
    std::printf("{\"file\": %s, \"record\": %s, \"field\": %s, \"before\": %s, \"after\": %s}\n", JsonString(layout.file).c_str(),
                n > 0 ? std::to_string(n).c_str() : "null", JsonString(field.name).c_str(), JsonValue(field, old).c_str(),
                JsonValue(field, now).c_str());
    return;
  }
  const std::string where = layout.file + (n > 0 ? " record " + std::to_string(n) : "") + " " + field.name;
  std::printf("%s was %s.\n%s is now %s.\n", where.c_str(), ShownValue(field, old).c_str(), where.c_str(), ShownValue(field, now).c_str());
}

}  // namespace

int Set(const Invocation& call) {
  // Everything that the words can say wrong is said before any file is opened.
  const Assignment set = ParseWords(call.words);
  const kiv_file_info* row = LayoutFor(set.file, {}).row;  // throws Misuse for a name of no file
  const bool configuration = row->family == KIV_FAMILY_CONFIGURATION;
  const bool inDirectory = row->place == KIV_PLACE_CALLERS_DIRECTORY;
  if (inDirectory && set.where.empty()) throw Misuse("set " + set.file + " needs the directory that holds it");
  if (!configuration && set.where.empty()) throw Misuse("set " + set.file + " needs a record number");
  if (configuration && !inDirectory && !set.where.empty()) {
    throw Misuse(set.file + " holds one record: set " + set.file + " FIELD=VALUE");
  }
  const long n = configuration ? 0 : RecordNumber(set.where, set.file);
  std::string problem;
  const Layout named = LayoutFor(set.file, CountsForName(row, set.field));
  const std::optional<std::string> bytes = ParseValue(RequireField(named, set.field), set.value, &problem);
  if (!bytes) throw Misuse(problem);

  EnterBoard(call.node);
  const Layout layout = SizedByTheBoard(row) ? LayoutFor(set.file, BoardCounts()) : named;
  const Field& field = RequireField(layout, set.field);
  std::vector<BoardFile> files = {Named(set.file, false, inDirectory ? set.where : "")};
  files[0].recordSize = layout.size;
  ReadFiles(files, false);
  const BoardFile& file = files[0];
  if (file.presence != Presence::kRegular) throw Stop(set.file + " is " + (file.presence == Presence::kMissing ? "missing" : "not a regular file") + " (" + file.dosPath + ")");
  RequireWritable(file);

  const long count = RecordCount(file, layout.size);
  if (!configuration && n > count) {
    throw Stop(set.file + " holds records 1 to " + std::to_string(count) + ", not " + std::to_string(n));
  }

  // The library changes the field under the lock of the whole record, held from its read to its
  // write, waiting for another node's lock as the board's wait says.
  std::string before(layout.size, '\0'), after(layout.size, '\0');
  const std::optional<BoardFile> uncounted = Uncounted();
  const std::optional<BoardHandle> board =
      uncounted ? std::nullopt : std::make_optional<BoardHandle>(".", call.waitSeconds);  // node 1's directory
  const kiv_where where = WhereOf(row, set.file, set.where);
  if ((!board || !board->opened()) && row->place == KIV_PLACE_NODE_DIRECTORY) {
    ChangeInNodeDirectory(row, field, *bytes, before.data() + field.offset);
  } else if (!board) {
    throw Stop(uncounted->name + " is missing (" + HostName(uncounted->dosPath) +
               "), from which the board's counts are taken: kivboard check says more");
  } else {
    board->Require();
    board->Require(kiv_record_change(board->get(), &where, configuration ? 1 : n, field.offset, field.width,
                                    bytes->data(), before.data() + field.offset));
  }
  after.replace(field.offset, field.width, *bytes);
  NoteChange();
  Report(call, layout, n, field, before, after);
  return 0;
}

}  // namespace kivboard
