# Run as a script at every build: writes OUT with the commit the sources are at (REVISION when
# given, else git's, else empty), and leaves the file alone when that has not changed, so only
# a new commit rebuilds what includes it.
if(REVISION STREQUAL "")
  execute_process(
    COMMAND git -c safe.directory=* -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT REVISION MATCHES "^[0-9a-f]+$")
    set(REVISION "")
  endif()
endif()
set(content "#pragma once\ninline constexpr char kSourceRevision[] = \"${REVISION}\";\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT}" "${content}")
endif()
