# The tablet's document view in Debian's Chromium with touch emulation, against the running service.
find_program(MWK_NODE node REQUIRED)
add_test(NAME document_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/document.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(document_js PROPERTIES TIMEOUT 600 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
