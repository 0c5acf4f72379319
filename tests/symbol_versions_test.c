/* A program that uses the toolkit's fsopen, linked against the shared library or against a
 * library on it (symbol_versions_user), run by symbol_versions.sh.
 *   symbol_versions_test FILE     FILE: a new path in a directory of the caller's */
#include "symbol_versions_user.h"

int main(int argc, char **argv) { return argc == 2 ? UseToolkit(argv[1]) : 2; }
