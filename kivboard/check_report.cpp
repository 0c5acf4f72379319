// The check verb: every finding of CheckBoard, one a line with what repair does of it, printed as
// each file's are settled, or as one JSON document; then a summary that counts every finding,
// those not listed too. Status 1 when there is a finding.
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "codepage.h"
#include "verbs.h"

namespace kivboard {
namespace {

std::string FindingText(const Finding& finding) {
  if (finding.unlisted > 0) {
    return finding.file + ": " + std::to_string(finding.unlisted) + " more finding" + (finding.unlisted == 1 ? "" : "s") +
           ", not listed; repair mends " + std::to_string(finding.unlistedMended) + " of them.";
  }
  const char* mend = MendText(finding.mend);
  return finding.file + (finding.record > 0 ? " record " + std::to_string(finding.record) : "") + ": " + finding.problem +
         "; " + finding.effect + ". " + (mend ? std::string("repair ") + mend + "." : "repair does not mend it.");
}

std::string FindingJson(const Finding& finding) {
  const char* mend = MendText(finding.mend);
  return "{\"file\": " + JsonString(finding.file) + ", \"record\": " + (finding.record > 0 ? std::to_string(finding.record) : "null") +
         ", \"problem\": " + JsonString(finding.problem) + ", \"effect\": " + JsonString(finding.effect) +
         ", \"repair\": " + (mend ? JsonString(mend) : "null") + "}";
}

}  // namespace

int Check(const Invocation& call) {
  if (!call.words.empty()) throw Misuse("check takes no words, not " + call.words[0]);
  EnterBoard(call.node);
  long total = 0, mended = 0, unlisted = 0;
  std::string listed, counted;  // of the JSON document: the findings, and the counts of those left out
  CheckBoard([&](const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
      const bool line = finding.unlisted > 0;
      total += line ? finding.unlisted : 1;
      mended += line ? finding.unlistedMended : long(finding.mend != Mend::kNone);
      unlisted += finding.unlisted;
      if (!call.json) std::printf("%s\n", FindingText(finding).c_str());
      else if (line) counted += (counted.empty() ? "" : ", ") + JsonString(finding.file) + ": " + std::to_string(finding.unlisted);
      else listed += (listed.empty() ? "" : ",\n  ") + FindingJson(finding);
    }
    if (!call.json) std::fflush(stdout);
  });
  if (call.json) {
    std::printf("{\"findings\": [%s], \"summary\": {\"findings\": %ld, \"repairable\": %ld, \"unlisted\": {%s}}}\n",
                listed.c_str(), total, mended, counted.c_str());
  } else if (total == 0) {
    std::printf("No finding: the board is sound.\n");
  } else {
    const std::string left = unlisted > 0 ? "; " + std::to_string(unlisted) + " of them are not listed" : "";
    std::printf("%ld finding%s, %ld of them mended by kivboard repair%s.\n", total, total == 1 ? "" : "s", mended, left.c_str());
  }
  return total == 0 ? 0 : 1;
}

}  // namespace kivboard
