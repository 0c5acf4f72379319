// What both hosts decide alike: the classes of a failed lock and the grammar of a mode string.
#include "host.h"

#include <cerrno>

namespace dos::host {

LockFailure ClassifyLockError(int error) {
  switch (error) {
    case EAGAIN:
    case EACCES:
      return LockFailure::kHeldByAnother;
    case ENOLCK:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
    case ENOSYS:
      return LockFailure::kNoLocksHere;
    default:
      return LockFailure::kNever;
  }
}

bool ParseMode(const char* mode, OpenMode* parsed) {
  *parsed = {};
  switch (mode[0]) {
    case 'r': parsed->reads = true; break;
    case 'w': parsed->writes = parsed->creates = parsed->truncates = true; break;
    case 'a': parsed->writes = parsed->creates = parsed->appends = true; break;
    default: return false;
  }
  for (const char* c = mode + 1; *c != '\0'; ++c) {
    if (*c == '+') parsed->update = true;
    else if (*c == 'x' && mode[0] == 'w') parsed->exclusive = true;
    else if (*c != 'b' && *c != 't') return false;
  }
  if (parsed->update) parsed->reads = parsed->writes = true;
  parsed->kind = mode[0];
  return true;
}

}  // namespace dos::host
