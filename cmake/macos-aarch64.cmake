# macOS on aarch64: see macos.cmake.
set(TAGTRIM_MACOS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
