# What `cmake --install` puts in place: the library with its SONAME, the
# header, pkg-config and CMake package files, the tavrel command with its man
# page, and the Python module. Every file finds the others relative to its
# own place, so an installed tree can be moved (or installed with --prefix).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(Tavrel PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The source tree's include folder must not end up in the exported target.
set_property(TARGET Tavrel PROPERTY INTERFACE_INCLUDE_DIRECTORIES $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

install(TARGETS Tavrel EXPORT TavrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Tavrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/tavrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# find_package(Tavrel) -> Tavrel::Tavrel
set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrel)
install(EXPORT TavrelTargets NAMESPACE Tavrel:: DESTINATION ${TAVREL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/TavrelConfig.cmake INSTALL_DESTINATION ${TAVREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TavrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TavrelConfig.cmake ${PROJECT_BINARY_DIR}/package/TavrelConfigVersion.cmake
  DESTINATION ${TAVREL_CMAKE_DIR})

# pkg-config: the prefix is taken from where the .pc file lies.
file(RELATIVE_PATH TAVREL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" TAVREL_PC_TO_PREFIX "${TAVREL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavrel.pc.in ${PROJECT_BINARY_DIR}/package/tavrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/tavrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python module, told where the library lies relative to itself.
set(TAVREL_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the tavrel Python package is installed")
file(RELATIVE_PATH TAVREL_PY_TO_LIB /${TAVREL_PYTHON_DIR}/tavrel /${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" TAVREL_PY_TO_LIB "${TAVREL_PY_TO_LIB}")
file(WRITE ${PROJECT_BINARY_DIR}/package/_installed.py
  "# Written by the build: where the library lies relative to this folder.\n"
  "LIBRARY = \"${TAVREL_PY_TO_LIB}/libTavrel.so.${PROJECT_VERSION_MAJOR}\"\n")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/tavrel DESTINATION ${TAVREL_PYTHON_DIR}
  PATTERN __pycache__ EXCLUDE PATTERN "*.pyc" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/package/_installed.py DESTINATION ${TAVREL_PYTHON_DIR}/tavrel)
