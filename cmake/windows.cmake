# Tavrel.dll for 32-bit Windows: the code above the platform as on Linux,
# our framework subset, and the real platform (no codec library, none of the
# stand-in). The C++ run-time, libgcc and the thread library are linked in.
file(GLOB_RECURSE TAVREL_SOURCES CONFIGURE_DEPENDS api/*.cpp pipeline/*.cpp dib/*.cpp codec/*.cpp
     platform/afx/win/*.cpp)
list(APPEND TAVREL_SOURCES platform/afx/object.cpp platform/afx/string.cpp)

add_library(Tavrel SHARED ${TAVREL_SOURCES} ${CMAKE_SOURCE_DIR}/api/Tavrel.def)
set_target_properties(Tavrel PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
                                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(Tavrel PUBLIC ${CMAKE_SOURCE_DIR}/include PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(Tavrel PRIVATE TAVREL_BUILDING TAVREL_OWN_CXX_RUNTIME UNICODE _UNICODE)
# The imaging library's wrapper classes return null from a new that fails.
target_compile_options(Tavrel PRIVATE -fcheck-new)
target_link_libraries(Tavrel PRIVATE gdiplus gdi32 ole32 user32 kernel32)
target_link_options(Tavrel PRIVATE -static -static-libgcc -static-libstdc++)
configure_file(${CMAKE_SOURCE_DIR}/api/Tavrel.def ${CMAKE_BINARY_DIR}/Tavrel.def COPYONLY)

# The single-file host, loading the DLL from beside itself.
add_executable(tavrel cli/win/tavrel.c)
set_target_properties(tavrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(tavrel PRIVATE UNICODE _UNICODE)
target_link_options(tavrel PRIVATE -municode -static)
add_dependencies(tavrel Tavrel)

# The Windows test programs: hosts of the DLL, run under Wine by scripts/windows.
add_executable(windows_test tests/windows/windows_test.c)
set_target_properties(windows_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(windows_test PRIVATE UNICODE _UNICODE)
target_link_libraries(windows_test PRIVATE gdiplus gdi32 user32 ole32 uuid)
target_link_options(windows_test PRIVATE -municode -static)
add_dependencies(windows_test Tavrel)
