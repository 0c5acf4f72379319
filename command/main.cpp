// The entry of PRIVLVL.
#include "privlvl.h"

int main(int argc, char** argv) { return privlvl::RunPrivlvl(argc, argv); }
