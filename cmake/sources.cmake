# The library's sources for one side of the platform: the code above the
# platform and the framework subset, which both builds share, and the side's
# own folders (platform/afx/SIDE/, platform/SIDE/). Both builds take their
# lists from here, so a new file reaches both or says where it belongs.
function(tavrel_sources side out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/api/*.cpp ${CMAKE_SOURCE_DIR}/pipeline/*.cpp ${CMAKE_SOURCE_DIR}/dib/*.cpp
       ${CMAKE_SOURCE_DIR}/codec/*.cpp ${CMAKE_SOURCE_DIR}/platform/afx/${side}/*.cpp
       ${CMAKE_SOURCE_DIR}/platform/${side}/*.cpp)
  file(GLOB shared CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/afx/*.cpp)
  # The test seam is built only into the tests' static library.
  list(FILTER sources EXCLUDE REGEX "/platform/${side}/seam/")
  # Every source of the platform folder belongs to a side or to both.
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp)
  foreach(f ${all})
    if(NOT f MATCHES "/platform/(afx/)?(posix|win)/" AND NOT f IN_LIST shared)
      message(FATAL_ERROR "${f}: a platform source belongs in platform/afx/ (both builds), "
                          "platform/posix/ or platform/win/ (one side)")
    endif()
  endforeach()
  set(${out} ${sources} ${shared} PARENT_SCOPE)
endfunction()
