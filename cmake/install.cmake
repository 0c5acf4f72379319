# cmake --install puts the command and its manual page, the board tool, the public headers as
# <kiv/...>, libkiv.a, a CMake package (find_package(kiv), target kiv::kiv), kiv.pc, and the guide
# with the examples in share/doc/kiv under the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kiv)

install(TARGETS privlvl kivboard makeboard RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/privlvl.1 docs/kivboard.1 docs/makeboard.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/toolkit.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The examples as a project of their own, built on the installed package.
install(FILES examples/CMakeLists.txt examples/listusers.c examples/readtext.c examples/listrecords.c examples/board.c
              examples/postmessage.cpp
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
set(KIV_LIBRARIES kiv)
if(TARGET kiv_shared)
  list(APPEND KIV_LIBRARIES kiv_shared)
endif()
install(TARGETS ${KIV_LIBRARIES} kiv_headers EXPORT kivTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} FILE_SET HEADERS)
install(EXPORT kivTargets NAMESPACE kiv:: DESTINATION ${KIV_PACKAGE_DIR})

configure_package_config_file(cmake/kivConfig.cmake.in ${PROJECT_BINARY_DIR}/kivConfig.cmake
  INSTALL_DESTINATION ${KIV_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kivConfig.cmake ${PROJECT_BINARY_DIR}/kivConfigVersion.cmake
  DESTINATION ${KIV_PACKAGE_DIR})

# kiv.pc names its prefix as it stands, so that pkg-config leaves out the system's own
# directories (no -I/usr/include); it is written at install time, when the prefix is known, that
# of `cmake --install --prefix` as well as the configured one.
install(CODE "
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/kiv.pc.in\" \"${PROJECT_BINARY_DIR}/kiv.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/kiv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
