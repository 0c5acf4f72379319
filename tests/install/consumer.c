/* A C program built on the installed toolkit: reports the level in NODE.DAT of the current
 * directory. */
#include <kiv/general.h>
#include <kiv/sfiles.h>
#include <stdio.h>

int main(void) {
  KivCheckForShareExe();
  KivReadNODEDAT();
  printf("C: level %d\n", NodeData.NodeSecurityLevel);
  return 0;
}
