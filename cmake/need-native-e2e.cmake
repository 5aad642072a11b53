# Run by CTest before a cross build's end-to-end test: that test runs the
# native build's e2e_tests, which this build does not make.
if(NOT EXISTS "${E2E_TESTS}")
  message(FATAL_ERROR "${E2E_TESTS} is missing: the cross build's end-to-end tests are the native build's. "
                      "Build them first with: cmake --workflow --preset test "
                      "(or cmake --preset default && cmake --build build --target e2e_tests)")
endif()
