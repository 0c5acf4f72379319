# Tests that wine is known to run unreliably, each with its reason; ctest reads this file in the
# Windows build. They carry the label wine_unreliable: the test preset "windows" leaves them out,
# so that every other test must pass the first time, and the preset "windows-unreliable" runs them
# once, its failures reported but not fatal (.ci/run). A name is the full name that ctest -N
# lists; one that names no test is passed over, so check it there.
#
# Since every test process shares one wine prefix and one persistent wine server (.ci/run), the
# whole suite passed the first time in 16 runs, 8 to 15 tests at a time, but for these:
set(kiv_wine_unreliable
  # TestSuite.TestName "why wine loses it"
  BoardTest.TwoBoardsOpenAtOnceFrom~KeepTheirRecordsApart
  "now and then, with other tests running beside it, two threads that use one file at the same moment stop until the timeout (alone it passed in every run, and Linux never shows it)"
  BoardTest.TwoBoardsOpenAtOnceFrom~RecordsApart/FastHandOff
  "as its twin with the classic wait"
)
while(kiv_wine_unreliable)
  list(POP_FRONT kiv_wine_unreliable kiv_test kiv_reason)
  set_tests_properties(${kiv_test} PROPERTIES LABELS wine_unreliable)
endwhile()
