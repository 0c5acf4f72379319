// The check verb: every finding of CheckBoard, one a line with what repair does of it, or as one
// JSON document, and a summary; status 1 when there is a finding.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "codepage.h"
#include "verbs.h"

namespace kivboard {
namespace {

// Record 0 stands for the whole file and is left out, so a line starts "USERS.IDX record 3: " or
// just "USERS.IDX: ". A null from MendText is what selects the closing words.
std::string FindingText(const Finding& finding) {
  const char* mend = MendText(finding.mend);
  return finding.file + (finding.record > 0 ? " record " + std::to_string(finding.record) : "") + ": " + finding.problem +
         "; " + finding.effect + ". " + (mend ? std::string("repair ") + mend + "." : "repair does not mend it.");
}

// Writes null for record 0, so that a reader of the JSON cannot take it for a record number, and
// null again where MendText gives no text.
std::string FindingJson(const Finding& finding) {
  const char* mend = MendText(finding.mend);
  return "{\"file\": " + JsonString(finding.file) + ", \"record\": " + (finding.record > 0 ? std::to_string(finding.record) : "null") +
         ", \"problem\": " + JsonString(finding.problem) + ", \"effect\": " + JsonString(finding.effect) +
         ", \"repair\": " + (mend ? JsonString(mend) : "null") + "}";
}

}  // namespace

int Check(const Invocation& call) {
  if (!call.words.empty()) throw Misuse("check takes no words, not " + call.words[0]);
  // Must come before CheckBoard, which works on the current directory.
  EnterBoard(call.node);
  const std::vector<Finding> findings = CheckBoard();
  const auto mended = std::count_if(findings.begin(), findings.end(), [](const Finding& f) { return f.mend != Mend::kNone; });
  if (call.json) {
    std::string document = "{\"findings\": [";
    // The comma is left out for the element whose address is that of the vector's first. This
    // holds only while the loop takes references; with copies the first object would get a comma
    // too.
    for (const Finding& finding : findings) document += (&finding == findings.data() ? "" : ",\n  ") + FindingJson(finding);
    std::printf("%s], \"summary\": {\"findings\": %zu, \"repairable\": %ld}}\n", document.c_str(), findings.size(), long(mended));
  } else {
    for (const Finding& finding : findings) std::printf("%s\n", FindingText(finding).c_str());
    if (findings.empty()) std::printf("No finding: the board is sound.\n");
    else std::printf("%zu finding%s, %ld of them mended by kivboard repair.\n", findings.size(), findings.size() == 1 ? "" : "s", long(mended));
  }
  // Findings that repair can mend count here as well, so the status is 1 even when all of them are
  // mendable.
  return findings.empty() ? 0 : 1;
}

}  // namespace kivboard
