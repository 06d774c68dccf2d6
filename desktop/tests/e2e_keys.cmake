# Makes the end-to-end test's signing key with the publish tool and the source file that
# makes the test's copy of the app trust it. Run with -DPUBLISH=<tool> -DOUT=<folder>.
# The private key stays in the build folder (mode 0600); it signs nothing but test builds.
file(MAKE_DIRECTORY ${OUT})
file(REMOVE ${OUT}/signing.pem)
execute_process(COMMAND ${PUBLISH} keygen ${OUT}/signing.pem
  OUTPUT_VARIABLE key RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT key MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "the publish tool could not make the test's key: ${status}")
endif()
file(WRITE ${OUT}/trusted_keys.cpp
  "// Made by e2e_keys.cmake: the end-to-end test's copy of the app trusts its own key.\n"
  "#include \"release.h\"\n"
  "namespace trailvex {\n"
  "const std::vector<std::string> TRUSTED_KEYS = {\"${key}\"};\n"
  "}  // namespace trailvex\n")
