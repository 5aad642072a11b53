# Cross-compiling for macOS 11 or later with the pinned Zig's clang
# (tools/need-zig), which links against the SDK's libSystem and signs arm64
# programs ad hoc. TAGTRIM_MACOS_ARCH, x86_64 or aarch64, is set by the
# toolchain file that includes this one.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${TAGTRIM_MACOS_ARCH})
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/macos/cc)  # for GoogleTest's project()
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/macos/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/macos/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/macos/ranlib CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-target ${TAGTRIM_MACOS_ARCH}-macos.11.0")
set(CMAKE_CXX_FLAGS_INIT "-target ${TAGTRIM_MACOS_ARCH}-macos.11.0")
# CMake asks for Apple's install_name_tool on Darwin; these builds install
# nothing, so none is needed.
set(CMAKE_INSTALL_NAME_TOOL true CACHE FILEPATH "")
# Undefined symbols are an error at link time: every one that is imported is
# then in the SDK's libSystem.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-undefined,error")
