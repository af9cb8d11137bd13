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

# The Python module, told where the library lies relative to itself. It goes
# where that prefix's python3 looks (Debian's /usr/bin/python3 searches
# /usr/local/lib/python3.X/dist-packages for /usr/local); a package for
# /usr puts it in Debian's lib/python3/dist-packages, which every Debian
# python3 searches; any other prefix gets that same relative folder.
set(TAVREL_DEBIAN_PYTHON_DIR lib/python3/dist-packages)
if(NOT DEFINED TAVREL_PYTHON_DIR)
  set(interpreter "")
  foreach(candidate ${CMAKE_INSTALL_PREFIX}/bin/python3 /usr/bin/python3)
    if(EXISTS ${candidate})
      set(interpreter ${candidate})
      break()
    endif()
  endforeach()
  set(found "")
  if(interpreter)
    execute_process(COMMAND ${interpreter} -c
      "import site, sys; p = sys.argv[1].rstrip('/') + '/'; print(next((d for d in site.getsitepackages() if d.startswith(p)), ''))"
      ${CMAKE_INSTALL_PREFIX} OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(found)
    file(RELATIVE_PATH found ${CMAKE_INSTALL_PREFIX} ${found})
  else()
    set(found ${TAVREL_DEBIAN_PYTHON_DIR})
  endif()
  set(TAVREL_PYTHON_DIR ${found})
endif()
message(STATUS "Python module: ${CMAKE_INSTALL_PREFIX}/${TAVREL_PYTHON_DIR}")
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    set(tavrel_python_dir \"${TAVREL_PYTHON_DIR}\")
  else()
    set(tavrel_python_dir \"${TAVREL_DEBIAN_PYTHON_DIR}\")
  endif()
  file(RELATIVE_PATH tavrel_to_lib \"/\${tavrel_python_dir}/tavrel\" \"/${CMAKE_INSTALL_LIBDIR}\")
  string(REGEX REPLACE \"/$\" \"\" tavrel_to_lib \"\${tavrel_to_lib}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/package/_installed.py\"
    \"# Written at install time: where the library lies relative to this folder.\\n\"
    \"LIBRARY = \\\"\${tavrel_to_lib}/libTavrel.so.${PROJECT_VERSION_MAJOR}\\\"\\n\")
  file(INSTALL \"${PROJECT_SOURCE_DIR}/python/tavrel\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tavrel_python_dir}\"
    PATTERN __pycache__ EXCLUDE PATTERN \"*.pyc\" EXCLUDE)
  file(INSTALL \"${PROJECT_BINARY_DIR}/package/_installed.py\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tavrel_python_dir}/tavrel\")
")
