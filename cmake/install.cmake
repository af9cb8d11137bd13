# What `cmake --install` puts in place: the library with its SONAME, the
# header, pkg-config and CMake package files, the tavrel command, the man
# pages (tavrel(1), Tavrel(3)) and the Python module. The command, the CMake
# package and the module find the others relative to their own place, so an
# installed tree can be moved (or installed with --prefix); pkg-config is
# told where a moved tree lies (below).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Tavrel EXPORT TavrelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/Tavrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS tavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/tavrel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/Tavrel.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# find_package(Tavrel) -> Tavrel::Tavrel
set(TAVREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrel)
install(EXPORT TavrelTargets NAMESPACE Tavrel:: DESTINATION ${TAVREL_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TavrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/TavrelConfig.cmake INSTALL_DESTINATION ${TAVREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TavrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/TavrelConfig.cmake ${PROJECT_BINARY_DIR}/package/TavrelConfigVersion.cmake
  DESTINATION ${TAVREL_CMAKE_DIR})

# pkg-config: plain paths under the prefix the files are installed to (the
# one given to `cmake --install --prefix` as well as the configured one). A
# moved tree is found with `pkg-config --define-prefix`, which takes the
# prefix from where the .pc file lies, or --define-variable=prefix=DIR.
install(CODE "
  set(tavrel_pc_template \"${CMAKE_CURRENT_LIST_DIR}/tavrel.pc.in\")
  set(tavrel_pc_file \"${PROJECT_BINARY_DIR}/package/tavrel.pc\")
  set(tavrel_pc_dirs libdir \"${CMAKE_INSTALL_LIBDIR}\" includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
")
install(CODE [==[
  string(REGEX REPLACE "(.)/+$" "\\1" TAVREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  while(tavrel_pc_dirs)
    list(POP_FRONT tavrel_pc_dirs name dir)
    if(IS_ABSOLUTE "${dir}")
      set(TAVREL_PC_${name} "${dir}")
    else()
      set(TAVREL_PC_${name} "\${prefix}/${dir}")
    endif()
  endwhile()
  configure_file("${tavrel_pc_template}" "${tavrel_pc_file}" @ONLY)
]==])
install(FILES ${PROJECT_BINARY_DIR}/package/tavrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Python module, told where the library lies relative to itself. It goes
# where that prefix's python3 looks (Debian's /usr/bin/python3 searches
# /usr/local/lib/python3.X/dist-packages for /usr/local); a package for
# /usr puts it in Debian's lib/python3/dist-packages, which every Debian
# python3 searches; any other prefix gets that same relative folder.
set(TAVREL_DEBIAN_PYTHON_DIR lib/python3/dist-packages)
# Build folders configured before the folder was asked of python3 cached a
# fixed default: forget it, so that they pick the folder as new ones do.
get_property(tavrel_python_help CACHE TAVREL_PYTHON_DIR PROPERTY HELPSTRING)
if(tavrel_python_help STREQUAL "Where the tavrel Python package is installed")
  unset(TAVREL_PYTHON_DIR CACHE)
endif()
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
      "import site, sys; p = sys.argv[1].rstrip('/') + '/'; d = [d[len(p):] for d in site.getsitepackages() if d.startswith(p + 'lib/')]; print(p + ('lib/python3/dist-packages' if 'lib/python3/dist-packages' in d else d[0]) if d else '')"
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
  file(RELATIVE_PATH tavrel_to_bin \"/\${tavrel_python_dir}/tavrel\" \"/${CMAKE_INSTALL_BINDIR}\")
  string(REGEX REPLACE \"/$\" \"\" tavrel_to_bin \"\${tavrel_to_bin}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/package/_installed.py\"
    \"# Written at install time: where the library and tavrel lie relative to this folder.\\n\"
    \"LIBRARY = \\\"\${tavrel_to_lib}/libTavrel.so.${PROJECT_VERSION_MAJOR}\\\"\\n\"
    \"COMMAND = \\\"\${tavrel_to_bin}/tavrel\\\"\\n\")
  file(INSTALL \"${PROJECT_SOURCE_DIR}/python/tavrel\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tavrel_python_dir}\"
    PATTERN __pycache__ EXCLUDE PATTERN \"*.pyc\" EXCLUDE)
  file(INSTALL \"${PROJECT_BINARY_DIR}/package/_installed.py\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tavrel_python_dir}/tavrel\")
")

# The Debian package (debian/) depends on the libraries the library opens on
# first use, which are not NEEDED and so escape dpkg-shlibdeps: their
# packages are found here from the very run-time names it opens
# (TAVREL_SONAMES), by asking dpkg who owns each file, and written to
# package/opened-packages for debian/rules.
set(TAVREL_OPENED_PACKAGES "")
find_program(TAVREL_DPKG_QUERY dpkg-query)
if(TAVREL_DPKG_QUERY)
  set(dirs "")
  foreach(module libtiff-4 lcms2 libgif libwebp libwebpdemux)
    pkg_get_variable(dir ${module} libdir)
    list(APPEND dirs ${dir})
  endforeach()
  foreach(entry ${TAVREL_SONAMES})
    string(REGEX REPLACE "^[^=]+=\"(.*)\"$" "\\1" soname "${entry}")
    set(owner "")
    foreach(dir ${dirs})
      if(EXISTS ${dir}/${soname} AND NOT owner)
        get_filename_component(real ${dir}/${soname} REALPATH)
        foreach(file ${dir}/${soname} ${real})
          if(NOT owner)
            execute_process(COMMAND ${TAVREL_DPKG_QUERY} -S ${file}
              OUTPUT_VARIABLE out RESULT_VARIABLE status ERROR_QUIET)
            if(status EQUAL 0 AND out MATCHES "^([^:,]+)")
              set(owner ${CMAKE_MATCH_1})
            endif()
          endif()
        endforeach()
      endif()
    endforeach()
    if(owner)
      list(APPEND TAVREL_OPENED_PACKAGES ${owner})
    else()
      message(WARNING "no Debian package owns ${soname}: the package will not depend on it")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES TAVREL_OPENED_PACKAGES)
endif()
list(JOIN TAVREL_OPENED_PACKAGES ", " TAVREL_OPENED_DEPENDS)
file(WRITE ${PROJECT_BINARY_DIR}/package/opened-packages "${TAVREL_OPENED_DEPENDS}\n")
