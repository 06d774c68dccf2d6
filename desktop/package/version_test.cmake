# Run by CTest with cmake -P: the Debian versions of published builds, ordered by dpkg itself.
# Each case: an older build, a newer one (both "<id> <published>", or "old <version>" for a
# version of the earlier numbering); dpkg must find the second one greater.
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)

set(cases
  "ffffffff 2026-12-01T09:30:00Z|00000001 2026-12-01T09:30:01Z"  # a lower id, a second later
  "9a000000 2026-12-01T09:59:59Z|10000000 2026-12-01T10:00:00Z"
  "abcdef01 2026-12-01T23:59:59Z|01234567 2026-12-02T00:00:00Z"  # over midnight
  "abcdef01 2026-09-30T12:00:00Z|01234567 2026-10-01T08:00:00Z"  # a one-digit month becomes two
  "abcdef01 2026-12-31T23:59:59Z|01234567 2027-01-01T00:00:00Z"  # over the new year
  "0000000a 2026-12-01T09:30:00Z|0000000b 2026-12-01T09:30:00Z"  # the same second: the id
  "old 0.0.0+ffffffff|00000000 2026-01-01T00:00:00Z"            # the earlier numbering
  "old 0.0.0|00000000 2026-01-01T00:00:00Z"                     # a developer copy
)

function(version_of out build_text)
  separate_arguments(words UNIX_COMMAND "${build_text}")
  list(GET words 0 first)
  list(GET words 1 second)
  if(first STREQUAL "old")
    set(${out} "${second}" PARENT_SCOPE)
  else()
    trailvex_deb_version(v "${first}" "${second}")
    set(${out} "${v}" PARENT_SCOPE)
  endif()
endfunction()

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" pair "${case}")
  list(GET pair 0 older)
  list(GET pair 1 newer)
  version_of(a "${older}")
  version_of(b "${newer}")
  execute_process(COMMAND dpkg --compare-versions "${b}" gt "${a}" RESULT_VARIABLE later)
  # A version dpkg finds malformed makes it warn; the package would be refused.
  execute_process(COMMAND dpkg --validate-version "${b}" RESULT_VARIABLE valid ERROR_VARIABLE why)
  if(NOT later EQUAL 0 OR NOT valid EQUAL 0)
    message(SEND_ERROR "'${b}' (${newer}) should be a valid version after '${a}' (${older}) ${why}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${a} < ${b}")
  endif()
endforeach()

trailvex_deb_version(dev "" "")
if(NOT dev STREQUAL "0.0.0")
  message(SEND_ERROR "a developer copy should be 0.0.0, got ${dev}")
endif()
trailvex_deb_version(example 0a1b2c3d 2026-12-01T09:30:00Z)
if(NOT example STREQUAL "20261201.093000+0a1b2c3d")
  message(SEND_ERROR "unexpected version ${example}")
endif()
if(failures)
  message(FATAL_ERROR "${failures} version(s) out of order")
endif()
