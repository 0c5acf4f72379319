// A C++ program built on the installed toolkit: reports the level in NODE.DAT of the current
// directory, and the version of the headers and of the library.
#include <cstdio>
#include <string>

#include <kiv/general.h>
#include <kiv/sfiles.h>

int main() {
  KivCheckForShareExe();
  KivReadNODEDAT();
  const std::string report = "C++: level " + std::to_string(NodeData.NodeSecurityLevel) + ", headers " KIV_VERSION
                             ", library " + KivGetVersion();
  std::puts(report.c_str());
  return 0;
}
