/* The public headers as a C program sees them. */
#include <kiv/sfiles.h>
#include <kiv/general.h>

int16_t KivCHeadersLevel(void) {
  KivReadNODEDAT();
  return NodeData.NodeSecurityLevel + IsShare;
}
