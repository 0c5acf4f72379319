/* The public headers as a C program sees them. */
#include <kiv/general.h>
#include <kiv/sfiles.h>

int16_t KivCHeadersLevel(void) {
  KivReadNODEDAT();
  return NodeData.NodeSecurityLevel + IsShare;
}
