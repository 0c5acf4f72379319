#!/usr/bin/env bash
# Installs the build under a fresh prefix and checks the installed package there (see
# check_installed.sh).
#   install_test.sh BUILD_DIRECTORY CONSUMER_SOURCES EXAMPLE_CHECKS
set -euo pipefail
build=$1 consumers=$2 examples=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/check_installed.sh" "$prefix" "$consumers" "$examples"
