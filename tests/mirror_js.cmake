# The writer window's mirror end to end: Xvfb with Composite, a writer-like window, the service
# and the mirror view in Debian's Chromium.
find_program(MWK_NODE node REQUIRED)
add_test(NAME mirror_js
  COMMAND ${MWK_NODE} --test ${PROJECT_SOURCE_DIR}/tests/js/mirror.test.js
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/js)
set_tests_properties(mirror_js PROPERTIES TIMEOUT 300 ENVIRONMENT "MWK_BINARY_DIR=${CMAKE_BINARY_DIR}")
