# Run as a script at every build: writes OUT with the commit the sources are at, and leaves the
# file alone when that has not changed, so only a new commit rebuilds what includes it. The
# commit is REVISION when given; else the one a source package noted in its REVISION file (it
# has no git history); else git's, when SOURCE_DIR is the top of a git checkout (not merely a
# directory inside another one); else none.
if(REVISION STREQUAL "" AND EXISTS "${SOURCE_DIR}/REVISION")
  file(STRINGS "${SOURCE_DIR}/REVISION" REVISION LIMIT_COUNT 1)
endif()
if(REVISION STREQUAL "")
  execute_process(
    COMMAND git -c safe.directory=* -C "${SOURCE_DIR}" rev-parse --show-toplevel --short=12 HEAD
    OUTPUT_VARIABLE git_answer OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE status)
  string(REPLACE "\n" ";" git_answer "${git_answer}")
  list(LENGTH git_answer answers)
  if(status EQUAL 0 AND answers EQUAL 2)
    list(GET git_answer 0 top)
    list(GET git_answer 1 commit)
    file(REAL_PATH "${SOURCE_DIR}" source_dir)
    file(REAL_PATH "${top}" top)
    if(top STREQUAL source_dir)
      set(REVISION "${commit}")
    endif()
  endif()
endif()
if(NOT REVISION MATCHES "^[0-9A-Za-z.+~-]*$")
  set(REVISION "")
endif()
set(content "#pragma once\ninline constexpr char kSourceRevision[] = \"${REVISION}\";\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
