# The pairing page in Debian's Chromium against the running service; QR codes read back with zbarimg.
find_program(MWK_NODE node REQUIRED)  # the page and add-in tests must run, never skip
if(MWK_NODE)
  add_test(NAME pair_page_chromium
    COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/pair.test.js
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
  set_tests_properties(pair_page_chromium PROPERTIES TIMEOUT 120
    ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endif()
