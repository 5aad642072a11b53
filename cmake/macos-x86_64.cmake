# macOS on x86_64: see macos.cmake.
set(TAGTRIM_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
