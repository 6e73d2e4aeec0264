# Script mode: writes the version header OUT for the checkout at SRC, as
#   "Wendrel <VERSION> - <commit time, UTC> - <commit>"
# and leaves the file alone when its text would not change, so an unchanged tree rebuilds and
# relinks nothing.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
  git show -s "--date=format-local:%Y-%m-%d %H:%M:%S" --format=%cd HEAD
  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
endif()
if(NOT time)
  set(time "unknown time")
endif()
set(text "// Generated from the checkout by cmake/version.cmake.
#pragma once
#define WDL_VERSION_TEXT \"Wendrel ${VERSION} - ${time} - ${commit}\"
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
