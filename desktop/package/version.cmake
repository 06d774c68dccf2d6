# The Debian version of a build: its publication time first, so apt orders builds as they
# were published whatever their hexadecimal ids, then the id:
#   build 0a1b2c3d published 2026-12-01T09:30:00Z  ->  20261201.093000+0a1b2c3d
# Every such version sorts after the 0.0.0+<id> of earlier packages. A developer copy (no
# stamp) is 0.0.0.
function(trailvex_deb_version out build published)
  if(NOT build)
    set(${out} "0.0.0" PARENT_SCOPE)
    return()
  endif()
  if(NOT build MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "a build id is lower-case hexadecimal digits (got '${build}')")
  endif()
  if(NOT published MATCHES
      "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])T([0-9][0-9]):([0-9][0-9]):([0-9][0-9])Z$")
    message(FATAL_ERROR "a published build needs its time as YYYY-MM-DDTHH:MM:SSZ (got '${published}')")
  endif()
  set(${out}
    "${CMAKE_MATCH_1}${CMAKE_MATCH_2}${CMAKE_MATCH_3}.${CMAKE_MATCH_4}${CMAKE_MATCH_5}${CMAKE_MATCH_6}+${build}"
    PARENT_SCOPE)
endfunction()
