// The configuration records and the files that the board counts: each configuration file holds
// its record of 256 bytes, SYSDAT2.DAT names a main directory that a node can reach, and MCONF.DAT,
// FAREA.DAT and USERS.DAT hold whole records.
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <kiv/general.h>

#include "check_internal.h"
#include "codepage.h"
#include "dos.h"

namespace kivboard {
namespace {

constexpr long kMostMainDirectory = 65;  // the longest that MWORK's paths leave in 81 characters

}  // namespace

// Only the length decides here, so a file longer than 256 bytes has no finding. A missing or
// irregular file gets its one finding from Present, and its length is then not looked at.
void CheckConfiguration(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[0];
  if (!Present(file, out, "a node's run ends with 'Unable to open: " + file.name + "'")) return;
  if (file.length < 256) {
    Add(out, file, 0, "holds " + std::to_string(file.length) + " bytes, less than its record of 256",
        "a node's read ends with 'Disk read error: " + file.name + "'");
  }
}

// CheckConfiguration reports a missing or short file first. The name is then looked at only where
// the bytes read hold the whole structure, so that no field is taken from bytes that are not
// there.
void CheckSysdat2(const std::vector<BoardFile>& files, Findings& out) {
  CheckConfiguration(files, out);
  const BoardFile& file = files[0];
  if (file.presence != Presence::kRegular || file.bytes.size() < sizeof(SYSDAT2DATA)) return;
  const char* named = file.bytes.data() + offsetof(SYSDAT2DATA, Node1sMainDirectory);
  // The search stops at the end of the field. The string made from `named` below reads up to a
  // NUL, and without one here it would run on into the fields that follow.
  const void* end = std::memchr(named, '\0', sizeof SYSDAT2DATA::Node1sMainDirectory);
  if (end == nullptr) {
    Add(out, file, 0, "Node1sMainDirectory has no NUL within its 81 bytes", "a node cannot take the main directory from it");
    return;
  }
  const std::string main(named);
  const std::string shown = Printable(DecodeText(reinterpret_cast<const unsigned char*>(named), main.size()));
  // A name of 65 characters passes and one of 66 does not. The check goes on after this finding,
  // so a long name that also leads nowhere has both.
  if (long(main.size()) > kMostMainDirectory) {
    Add(out, file, 0, "Node1sMainDirectory is " + std::to_string(main.size()) + " characters long, more than the 65 that MWORK's paths leave",
        "a node's start-up ends with 'Unable to open: MCONF.DAT'");
  }
  // No host path means that the DOS name could not be mapped, and stat is then not called. As stat
  // follows symbolic links, a link to a directory passes.
  const std::optional<std::string> host = dos::HostPath(main.c_str());
  struct stat st;
  if (!host || stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Add(out, file, 0, "Node1sMainDirectory " + shown + " names no directory on this host" + (host ? " (" + Printable(*host) + ")" : " (a drive letter needs its KIV_DRIVE_X)"),
        "a node's start-up ends with 'Unable to open: SYSDAT1.DAT'");
  }
}

// An empty file passes, since a length of 0 leaves no partial record.
void CheckCountedFile(const std::vector<BoardFile>& files, Findings& out) {
  const BoardFile& file = files[0];
  if (Present(file, out, "a node creates it empty: what it held is gone")) WholeRecords(file, file.recordSize, out);
}

}  // namespace kivboard
