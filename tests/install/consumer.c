/* A C program built on the installed toolkit: reports the level in NODE.DAT of the current
 * directory, and the version of the headers and of the library. */
#include <stdio.h>

#include <kiv/general.h>
#include <kiv/sfiles.h>

int main(void) {
  KivCheckForShareExe();
  KivReadNODEDAT();
  printf("C: level %d, headers %s, library %s\n", NodeData.NodeSecurityLevel, KIV_VERSION, KivGetVersion());
  return 0;
}
