/* The public headers as a C program sees them. */
#include "sfiles/sfiles.h"
#include "toolkit/general.h"

int16_t KivCHeadersLevel(void) {
  KivReadNODEDAT();
  return NodeData.NodeSecurityLevel + IsShare;
}
