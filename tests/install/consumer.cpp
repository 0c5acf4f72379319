// A C++ program built on the installed toolkit: reports the level in NODE.DAT of the current
// directory.
#include <kiv/general.h>
#include <kiv/sfiles.h>

#include <cstdio>
#include <string>

int main() {
  KivCheckForShareExe();
  KivReadNODEDAT();
  const std::string report = "C++: level " + std::to_string(NodeData.NodeSecurityLevel);
  std::puts(report.c_str());
  return 0;
}
