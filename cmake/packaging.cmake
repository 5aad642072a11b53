# What `cpack` makes from a build: a Debian package on Linux, a tarball of the
# static build for any Linux, a zip on Windows. Each comes out the same from
# the same sources and SOURCE_DATE_EPOCH.
include(GNUInstallDirs)
install(TARGETS tagtrim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(CPACK_PACKAGE_NAME tagtrim)
set(CPACK_PACKAGE_VENDOR tagtrim)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "regenerate hz model code and strip ,omitempty from it")
set(CPACK_STRIP_FILES ON)

if(NOT WIN32)
  # The man pages' title line takes the version from project() and the date
  # from CHANGELOG.md's newest entry, "## X.Y.Z (YYYY-MM-DD)", so that a
  # release changes neither page. tests/versions checks that entry's version.
  file(STRINGS ${CMAKE_SOURCE_DIR}/CHANGELOG.md newest REGEX "^## " LIMIT_COUNT 1)
  if(NOT newest MATCHES "^## [0-9.]+ \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    message(FATAL_ERROR "CHANGELOG.md: the newest entry is \"${newest}\", not \"## X.Y.Z (YYYY-MM-DD)\"")
  endif()
  set(TAGTRIM_RELEASE_DATE ${CMAKE_MATCH_1})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
  foreach(page man/tagtrim.1 man/zh_CN/tagtrim.1)
    configure_file(${page} ${page} @ONLY)
  endforeach()
  # The packages' changelogs, made from CHANGELOG.md whenever it changes.
  execute_process(COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/changelogs ${CMAKE_SOURCE_DIR}/CHANGELOG.md
                  ${CMAKE_BINARY_DIR}/packaging COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelogs)
  # Compressed without a name or a time in the header, as Debian and rpmlint want them.
  set(compressed)
  foreach(page man/tagtrim.1 man/zh_CN/tagtrim.1 packaging/changelog)
    set(out ${CMAKE_BINARY_DIR}/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND sh -c "gzip -9n -c '${CMAKE_BINARY_DIR}/${page}' > '${out}'"
      DEPENDS ${CMAKE_BINARY_DIR}/${page}
      VERBATIM)
    list(APPEND compressed ${out})
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed})
endif()

# The READMEs and the pages they link, laid out as in the repository so that
# the links work where they are installed: beside bin in the zip, in the doc
# directory elsewhere. trimall, which the READMEs have users copy into their
# project, goes beside them; the zip has it in its example already.
if(WIN32)
  set(TAGTRIM_PAGES_DIR .)
else()
  set(TAGTRIM_PAGES_DIR ${CMAKE_INSTALL_DOCDIR})
  install(FILES examples/hello/trimall/main.go DESTINATION ${TAGTRIM_PAGES_DIR}/trimall)
endif()
install(FILES README.md README.zh-CN.md CONTRIBUTING.md DESTINATION ${TAGTRIM_PAGES_DIR})
install(DIRECTORY docs DESTINATION ${TAGTRIM_PAGES_DIR} FILES_MATCHING PATTERN "*.md")

if(WIN32)
  # The static exe carries the mingw-w64 runtime, winpthreads and GCC's
  # runtime libraries: their notices go with it.
  set(TAGTRIM_MINGW_NOTICE /usr/share/doc/mingw-w64-x86-64-dev/copyright CACHE FILEPATH
      "The mingw-w64 runtime's and winpthreads' copyright notice")
  set(TAGTRIM_GCC_NOTICE /usr/share/doc/gcc-mingw-w64-base/copyright CACHE FILEPATH
      "GCC's copyright notice, with the runtime library exception")
  install(FILES LICENSE CHANGELOG.md DESTINATION .)
  # The example project and its stand-in for hz, as the README's Windows
  # section has them.
  install(DIRECTORY examples/hello DESTINATION examples)
  install(FILES examples/bin/hz.bat examples/bin/hello.pb.go.in examples/bin/user.pb.go.in
          examples/bin/common.pb.go.in DESTINATION examples/bin)
  install(FILES ${TAGTRIM_MINGW_NOTICE} DESTINATION notices RENAME mingw-w64.txt)
  install(FILES ${TAGTRIM_GCC_NOTICE} DESTINATION notices RENAME gcc-runtime.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tagtrim-${PROJECT_VERSION}-windows-x86_64)
elseif(TAGTRIM_STATIC)
  # One file for any Linux: the static binary carries glibc and GCC's
  # runtime libraries, and their notices go with it.
  # The cross toolchain's libraries come in packages of their own.
  set(cross "")
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(cross -arm64-cross)
  endif()
  set(TAGTRIM_LIBC_NOTICE /usr/share/doc/libc6-dev${cross}/copyright CACHE FILEPATH "The GNU C Library's copyright notice")
  set(TAGTRIM_GCC_NOTICE /usr/share/doc/libstdc++-12-dev${cross}/copyright CACHE FILEPATH
      "GCC's copyright notice, with the runtime library exception")
  # The usual tree below a prefix: the tarball unpacks onto /usr/local, the
  # RPM installs it below /usr.
  install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_BINARY_DIR}/man/tagtrim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/man/zh_CN/tagtrim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
  install(FILES ${TAGTRIM_LIBC_NOTICE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/notices RENAME glibc.txt)
  install(FILES ${TAGTRIM_GCC_NOTICE} DESTINATION ${CMAKE_INSTALL_DOCDIR}/notices RENAME gcc-runtime.txt)
  set(CPACK_GENERATOR TGZ RPM)
  set(CPACK_PACKAGE_FILE_NAME tagtrim-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_RPM_PACKAGE_RELEASE 1)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP Development/Tools)
  set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_BINARY_DIR}/packaging/rpm-changelog)
  # Directories that the system's own packages own.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/man/zh_CN
      /usr/share/man/zh_CN/man1)
  # The same bytes from the same sources: times from SOURCE_DATE_EPOCH, no
  # host name.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager tagtrim <tagtrim@example.org>
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
  set(CPACK_RPM_PACKAGE_DESCRIPTION "Run in the root of a Go project with the path of one proto file, tagtrim
runs hz update on it, finds the .pb.go file that hz has just written under
biz/model and removes every ,omitempty from it, so that the generated JSON
tags emit every field. This build is static and runs on any Linux.")
else()
  install(FILES ${CMAKE_BINARY_DIR}/man/tagtrim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/man/zh_CN/tagtrim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1)
  install(FILES CHANGELOG.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "tagtrim <tagtrim@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    # dpkg-shlibdeps reads the dependencies off arm64's own libraries
    # (libc6:arm64, ...), installed beside ours.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  endif()
  # The summary above is the first line; CPack indents these.
  set(CPACK_PACKAGE_DESCRIPTION "Run in the root of a Go project with the path of one proto file, tagtrim
runs hz update on it, finds the .pb.go file that hz has just written under
biz/model and removes every ,omitempty from it, so that the generated JSON
tags emit every field.")
endif()
include(CPack)
