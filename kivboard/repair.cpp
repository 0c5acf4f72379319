// repair: the mechanical mends that check names, each file held deny-write while it is copied to
// a backup of its own and mended.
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

// What repair does to one file, as the findings name it: "sorts the index; drops the entry
// (records 4, 9)", and the count of those not listed.
std::string Plan(const std::vector<Finding>& findings) {
  std::map<Mend, std::vector<long>> records;
  long unlisted = 0;
  for (const Finding& finding : findings) {
    if (finding.mend != Mend::kNone) records[finding.mend].push_back(finding.record);
    unlisted += finding.unlistedMended;
  }
  std::string plan;
  for (const auto& [mend, where] : records) {
    plan += (plan.empty() ? "" : "; ") + std::string(MendText(mend));
    std::string list;
    for (const long record : where) {
      if (record > 0) list += (list.empty() ? "" : ", ") + std::to_string(record);
    }
    if (!list.empty()) plan += " (record" + std::string(where.size() > 1 ? "s " : " ") + list + ")";
  }
  if (unlisted > 0) plan += (plan.empty() ? "" : "; ") + std::string("mends ") + std::to_string(unlisted) + " more";
  return plan;
}

// Mends the file and returns its backup's DOS path; empty when there is nothing to mend any more.
std::string MendFile(const std::string& name, const BoardSize& counts) {
  BoardFile file = Named(name, true);
  file.recordSize = RecordSizeOf(file.row, counts);
  file.readLimit = SIZE_MAX;  // held whole while it is mended
  return MendHeld(file, [&](const BoardFile& held) { return Mended(held, counts); });
}

}  // namespace

int Repair(const Invocation& call) {
  if (!call.words.empty()) throw Misuse("repair takes no words but --dry-run, not " + call.words[0]);
  EnterBoard(call.node);
  std::map<std::string, std::vector<Finding>> byFile;
  std::vector<std::string> order;
  long left = 0;
  CheckBoard([&](const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
      left += finding.unlisted > 0 ? finding.unlisted - finding.unlistedMended : long(finding.mend == Mend::kNone);
      if (finding.mend == Mend::kNone && finding.unlistedMended == 0) continue;
      if (byFile[finding.file].empty()) order.push_back(finding.file);
      byFile[finding.file].push_back(finding);
    }
  });
  const BoardSize counts = BoardCounts();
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
  if (left > 0) std::printf("%ld finding%s that repair does not mend: kivboard check lists them.\n", left, left == 1 ? "" : "s");
  return 0;
}

}  // namespace kivboard
