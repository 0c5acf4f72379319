# ctest reads this file before the lists that GoogleTest's discovery made, and names each test
# that would make its progress line ("999/999 Test #999: NAME") wider than a terminal of 80
# columns shorter: a line that wraps leaves a row behind at every test. Such a name keeps its
# start (the suite, the test's first words) and its end (the test's last words, and the whole of
# the parameter and suffix that tell apart the cases of one test), each cut at the start of a
# word, with "~" for what is left out between them; a name that fits is kept as it is. The test's
# command and output keep the whole GoogleTest name. The file stands in for ctest's add_test and
# set_tests_properties with functions of those names, which CMake lets call the commands that
# they stand in for as _add_test and _set_tests_properties; the include guard keeps a second
# reading from standing in for the stand-ins. The test test_names checks that every name fits
# and that no two are the same.
include_guard(GLOBAL)
cmake_policy(VERSION 3.25)  # the project's, for the functions below: ctest's lists set none

set(kiv_name_columns 61)  # 80, less "999/999 Test #999: "
set(kiv_name_end 25)      # columns of the end at least, of the start at least 16

# The name that ctest gives the test named `name`.
function(kiv_short_name variable name)
  string(LENGTH "${name}" length)
  if(length GREATER kiv_name_columns)
    set(end_columns ${kiv_name_end})
    if(name MATCHES "^[^.]*\\.[^/]*(/.*)$")  # Instantiation/Suite.Test, then /Parameter/Suffix
      string(LENGTH "${CMAKE_MATCH_1}" cases)
      if(cases GREATER end_columns)
        set(end_columns ${cases})
      endif()
    endif()
    math(EXPR start_columns "${kiv_name_columns} - 1 - ${end_columns}")
    if(start_columns LESS 16)
      set(start_columns 16)
      math(EXPR end_columns "${kiv_name_columns} - 1 - ${start_columns}")
    endif()
    # The start, less a word that it cuts; the end, less the rest of a word that it begins in.
    string(SUBSTRING "${name}" 0 ${start_columns} start)
    string(SUBSTRING "${name}" ${start_columns} 1 next)
    if(NOT next MATCHES "[A-Z0-9/._]")
      if(start MATCHES "^(.+[^a-z])[a-z]+$")
        set(start "${CMAKE_MATCH_1}")
      endif()
      if(start MATCHES "^(.+)[A-Z]$")
        set(start "${CMAKE_MATCH_1}")
      endif()
    endif()
    math(EXPR from "${length} - ${end_columns}")
    string(SUBSTRING "${name}" ${from} -1 end)
    math(EXPR from "${from} - 1")
    string(SUBSTRING "${name}" ${from} 1 previous)
    if(NOT previous MATCHES "[/._]")
      string(REGEX REPLACE "^[a-z]+" "" end "${end}")
    endif()
    set(name "${start}~${end}")
  endif()
  set(${variable} "${name}" PARENT_SCOPE)
endfunction()

# Calls ctest's own COMMAND (add_test or set_tests_properties) with the `count` arguments of the
# function that runs it, each as it is (a value may hold semicolons), the first `names` of them
# made short. A macro, so that ARGV0, ARGV1... are the function's own.
macro(kiv_call_with_short_names command names count)
  set(kiv_call "${command}(")
  math(EXPR kiv_last "${count} - 1")
  foreach(kiv_index RANGE 0 ${kiv_last})
    set(kiv_argument "${ARGV${kiv_index}}")
    if(kiv_index LESS ${names})
      kiv_short_name(kiv_argument "${kiv_argument}")
    endif()
    string(APPEND kiv_call " [=====[${kiv_argument}]=====]")
  endforeach()
  cmake_language(EVAL CODE "${kiv_call})")
endmacro()

function(add_test)
  kiv_call_with_short_names(_add_test 1 ${ARGC})
endfunction()

function(set_tests_properties)
  set(names 0)  # the names come before PROPERTIES
  while(names LESS ARGC AND NOT "${ARGV${names}}" STREQUAL "PROPERTIES")
    math(EXPR names "${names} + 1")
  endwhile()
  kiv_call_with_short_names(_set_tests_properties ${names} ${ARGC})
endfunction()
