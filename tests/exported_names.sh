#!/usr/bin/env bash
# The shared library exports exactly the names that the public headers declare: every function and
# global of <kiv/...>, and none of the library's insides (no dos::, sfiles:: or kiv:: name, nor any
# other name of C++); and each of them under the version node NODE, as its default version.
#   exported_names.sh LIBRARY NODE C_COMPILER INCLUDE_DIRECTORY...
set -euo pipefail
library=$1 node=$2 compiler=$3
shift 3

# The names declared in every header of kiv/ in the include directories, as the compiler reads
# them with their attributes left out. A static function defined there (an inline fast path)
# declares nothing. Each statement outside the record types declares: a
# pointer to a function, the name inside "(*...)"; a function, the name before its parameters; else
# variables, the last name of each declarator.
declared() {
  local directory flags=()
  for directory in "$@"; do flags+=(-I "$directory"); done
  for directory in "$@"; do
    [ -d "$directory/kiv" ] && find "$directory/kiv" -name '*.h' -printf '#include <kiv/%f>\n'
  done | "$compiler" -E -D'__attribute__(x)=' "${flags[@]}" -x c - | awk '
    function names(statement,   declarators, count, i, name) {
      sub(/^[ \t]+/, "", statement)
      if (statement == "" || statement ~ /^typedef[ \t]/) return
      if (match(statement, /\([ \t]*\*[ \t]*[A-Za-z_][A-Za-z_0-9]*[ \t]*\)/)) {
        name = substr(statement, RSTART, RLENGTH)
        gsub(/[(*) \t]/, "", name)
        print name
      } else if (match(statement, /[A-Za-z_][A-Za-z_0-9]*[ \t]*\(/)) {
        name = substr(statement, RSTART, RLENGTH)
        sub(/[ \t]*\($/, "", name)
        print name
      } else {
        gsub(/\[[^]]*\]/, "", statement)
        count = split(statement, declarators, ",")
        for (i = 1; i <= count; i++) {
          sub(/[ \t]+$/, "", declarators[i])
          if (match(declarators[i], /[A-Za-z_][A-Za-z_0-9]*$/)) print substr(declarators[i], RSTART, RLENGTH)
        }
      }
    }
    /^# [0-9]+ "/ { kept = $3 ~ /\/kiv\/[^\/]*\.h"$/; next }
    kept && !/^#/ { text = text " " $0 }
    END {
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "{") { if (depth == 0) head = statement; depth++ }
        else if (c == "}") { if (--depth == 0 && head ~ /^[ \t]*static[ \t]/) statement = "" }
        else if (c == ";" && depth == 0) { names(statement); statement = "" }
        else if (depth == 0) statement = statement c
      }
    }'
}

declared_names=$(declared "$@" | sort -u)
# Each defined name with its version (name@@NODE), but the node's own definition (an absolute
# symbol named as the node).
versioned_names=$(nm -D --defined-only --with-symbol-versions "$library" |
  awk -v node="$node" '!($2 == "A" && $3 == node) { print $NF }' | sort -u)
exported_names=$(cut -d @ -f 1 <<<"$versioned_names" | sort -u)
[ -n "$declared_names" ] || { echo "no name found in the headers of $*" >&2; exit 1; }
# A heading and the names below it, on standard error; fails when there are names.
report() {
  [ -z "$2" ] && return 0
  echo "$1" >&2
  while IFS= read -r name; do echo "  $name"; done <<<"$2" >&2
  return 1
}
status=0
report "declared in the public headers but not exported by $library (no KIV_EXPORT?):" \
  "$(comm -23 <(echo "$declared_names") <(echo "$exported_names"))" || status=1
report "exported by $library but declared in no public header:" \
  "$(comm -13 <(echo "$declared_names") <(echo "$exported_names") | c++filt)" || status=1
report "exported by $library without the version node $node (not under it in cmake/kiv.map?):" \
  "$(grep -v "@@$node\$" <<<"$versioned_names" | c++filt)" || status=1
[ "$status" -eq 0 ] && echo "$library exports the $(echo "$declared_names" | wc -l) names of the public headers, each under $node, and no other"
exit "$status"
