// repair: the mechanical mends that check names, each file copied to a backup first and held
// deny-write while it is mended.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "boardfiles.h"
#include "check.h"
#include "codepage.h"
#include "records.h"
#include "verbs.h"

namespace kivboard {
namespace {

// A file is copied again and mended again when a node wrote to it between the copy and the
// deny-write open; a board that changes the file this often is one to stop first.
constexpr int kAttempts = 3;

// What repair does to one file, as the findings name it: "sorts the index; drops the entry
// (records 4, 9)".
std::string Plan(const std::vector<Finding>& findings) {
  std::map<Mend, std::vector<long>> records;
  for (const Finding& finding : findings) records[finding.mend].push_back(finding.record);
  std::string plan;
  for (const auto& [mend, where] : records) {
    plan += (plan.empty() ? "" : "; ") + std::string(MendText(mend));
    std::string list;
    for (const long record : where) {
      if (record > 0) list += (list.empty() ? "" : ", ") + std::to_string(record);
    }
    if (!list.empty()) plan += " (record" + std::string(where.size() > 1 ? "s " : " ") + list + ")";
  }
  return plan;
}

// The first of NAME.bak, NAME.bak2, NAME.bak3 ... that is not there.
std::string FreeBackup(const std::string& dosPath) {
  for (int n = 1;; ++n) {
    const std::string candidate = dosPath + ".bak" + (n > 1 ? std::to_string(n) : "");
    std::vector<BoardFile> files = {FileAt("backup", candidate)};
    ReadFiles(files, false);
    if (files[0].presence == Presence::kMissing) return candidate;
  }
}

// Mends the file and returns its backup's DOS path; empty when a node has mended it meanwhile.
std::string MendFile(const std::string& name, const Counts& counts) {
  BoardFile file = ReadWhole(name, PathOf(name), RecordSizeOf(name, counts));
  if (Mended(file, counts) == file.bytes) return "";
  RequireWritable(file);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string backup = FreeBackup(file.dosPath);
    KivCopyFile(file.dosPath.c_str(), backup.c_str());
    if (MendHeld(file, backup, [&](const BoardFile& held) { return Mended(held, counts); })) return backup;
  }
  throw Stop(name + " changed under every copy of it: stop the nodes, then repair again");
}

}  // namespace

int Repair(const Invocation& call) {
  if (!call.words.empty()) throw Misuse("repair takes no words but --dry-run, not " + call.words[0]);
  EnterBoard(call.node);
  const std::vector<Finding> findings = CheckBoard();
  std::map<std::string, std::vector<Finding>> byFile;
  std::vector<std::string> order;
  std::size_t left = 0;
  for (const Finding& finding : findings) {
    if (finding.mend == Mend::kNone) {
      ++left;
      continue;
    }
    if (byFile[finding.file].empty()) order.push_back(finding.file);
    byFile[finding.file].push_back(finding);
  }
  const Counts counts = BoardCounts();
  for (const std::string& name : order) {
    const std::string plan = Plan(byFile[name]);
    if (call.dryRun) {
      std::printf("%s: would be copied to a backup beside it; repair %s.\n", name.c_str(), plan.c_str());
      continue;
    }
    const std::string backup = MendFile(name, counts);
    if (backup.empty()) {
      std::printf("%s: nothing to mend any more.\n", name.c_str());
      continue;
    }
    std::printf("%s: repair %s. Its bytes before are in %s.\n", name.c_str(), plan.c_str(), Printable(HostName(backup)).c_str());
  }
  if (order.empty()) std::printf("Nothing that repair mends.\n");
  if (left > 0) std::printf("%zu finding%s that repair does not mend: kivboard check lists them.\n", left, left == 1 ? "" : "s");
  return 0;
}

}  // namespace kivboard
