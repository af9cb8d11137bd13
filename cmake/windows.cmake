# Tavrel.dll for 32-bit Windows: the code above the platform as on Linux,
# our framework subset, and the real platform (no codec library, none of the
# stand-in). The C++ run-time and libgcc are linked in; no thread library.
# The oldest Windows supported, Vista (6.0): the save needs
# GetFinalPathNameByHandleW and the export lock SRWLOCK, both new there. The
# headers say so, so that an older Windows refuses the files at load
# (tests/windows/dll_tables.sh holds every import against it).
set(TAVREL_OLDEST_WINDOWS -Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0)

tavrel_sources(win TAVREL_SOURCES)

add_library(Tavrel SHARED ${TAVREL_SOURCES} ${CMAKE_SOURCE_DIR}/api/Tavrel.def)
# The linker's own import library stays out of the way: Tavrel.lib is made
# below.
set_target_properties(Tavrel PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker)
target_include_directories(Tavrel PUBLIC ${CMAKE_SOURCE_DIR}/include PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(Tavrel PRIVATE TAVREL_BUILDING TAVREL_OWN_CXX_RUNTIME UNICODE _UNICODE)
# The imaging library's wrapper classes return null from a new that fails.
target_compile_options(Tavrel PRIVATE -fcheck-new)
target_link_libraries(Tavrel PRIVATE gdiplus gdi32 ole32 user32 kernel32)
target_link_options(Tavrel PRIVATE -static -static-libgcc -static-libstdc++ ${TAVREL_OLDEST_WINDOWS})
configure_file(${CMAKE_SOURCE_DIR}/api/Tavrel.def ${CMAKE_BINARY_DIR}/Tavrel.def COPYONLY)

# Tavrel.lib, the import library hosts link: made from Tavrel.def by
# llvm-dlltool, whose members carry the names a host built with the
# platform's usual compiler imports and the @feat.00 that /safeseh wants
# (MinGW's dlltool gets the assignment's name and @feat.00 wrong), plus
# the MinGW spelling of the assignment (api/Tavrel-mingw.def), which
# llvm-dlltool only makes as a weak alias that MinGW's linker skips.
set(TAVREL_LIB ${CMAKE_BINARY_DIR}/Tavrel.lib)
add_custom_command(OUTPUT ${TAVREL_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/linker
  COMMAND llvm-dlltool -m i386 -d ${CMAKE_SOURCE_DIR}/api/Tavrel.def -l ${TAVREL_LIB}
  COMMAND i686-w64-mingw32-dlltool -m i386 -d ${CMAKE_SOURCE_DIR}/api/Tavrel-mingw.def
          -l ${CMAKE_BINARY_DIR}/linker/mingw-names.a
  COMMAND llvm-ar qL ${TAVREL_LIB} ${CMAKE_BINARY_DIR}/linker/mingw-names.a
  COMMAND llvm-ranlib ${TAVREL_LIB}
  DEPENDS ${CMAKE_SOURCE_DIR}/api/Tavrel.def ${CMAKE_SOURCE_DIR}/api/Tavrel-mingw.def
  COMMENT "Tavrel.lib")
add_custom_target(TavrelLib ALL DEPENDS ${TAVREL_LIB})

# The single-file host, loading the DLL from beside itself.
add_executable(tavrel cli/win/tavrel.c)
set_target_properties(tavrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(tavrel PRIVATE UNICODE _UNICODE)
target_link_options(tavrel PRIVATE -municode -static ${TAVREL_OLDEST_WINDOWS})
add_dependencies(tavrel Tavrel)

# The Windows test programs: hosts of the DLL, run under Wine by scripts/windows.
add_executable(windows_test tests/windows/windows_test.c)
set_target_properties(windows_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(windows_test PRIVATE UNICODE _UNICODE)
target_link_libraries(windows_test PRIVATE gdiplus gdi32 user32 ole32 uuid)
target_link_options(windows_test PRIVATE -municode -static)
add_dependencies(windows_test Tavrel)

# A host linked against Tavrel.lib: with MinGW here, and with the platform's
# usual compiler's ABI (clang for i686-pc-windows-msvc, lld-link) below.
add_executable(linked_host_mingw tests/windows/linked_host.cpp)
set_target_properties(linked_host_mingw PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_include_directories(linked_host_mingw PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_compile_options(linked_host_mingw PRIVATE -ffreestanding -fno-exceptions -fno-rtti)
target_link_options(linked_host_mingw PRIVATE -nostdlib -nostartfiles -Wl,-e,_start)
target_link_libraries(linked_host_mingw PRIVATE ${TAVREL_LIB} kernel32 gcc)
add_dependencies(linked_host_mingw TavrelLib)

set(LINKED_HOST ${CMAKE_BINARY_DIR}/linked_host_msvc.exe)
add_custom_command(OUTPUT ${LINKED_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/linker
  COMMAND llvm-dlltool -k -m i386 -d ${CMAKE_SOURCE_DIR}/tests/windows/kernel32.def
          -l ${CMAKE_BINARY_DIR}/linker/kernel32.lib
  COMMAND clang++ --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -mrtd -O2
          -Wall -Wextra -Werror -I${CMAKE_SOURCE_DIR}/include -c ${CMAKE_SOURCE_DIR}/tests/windows/linked_host.cpp
          -o ${CMAKE_BINARY_DIR}/linker/linked_host_msvc.obj
  COMMAND lld-link /nologo /nodefaultlib /entry:start /subsystem:console /safeseh /out:${LINKED_HOST}
          ${CMAKE_BINARY_DIR}/linker/linked_host_msvc.obj ${TAVREL_LIB} ${CMAKE_BINARY_DIR}/linker/kernel32.lib
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/linked_host.cpp ${CMAKE_SOURCE_DIR}/include/Tavrel.h
          ${CMAKE_SOURCE_DIR}/tests/windows/kernel32.def ${TAVREL_LIB}
  COMMENT "linked_host_msvc.exe")
add_custom_target(linked_host_msvc ALL DEPENDS ${LINKED_HOST})

# Plug-in hosts: loading and unloading the DLL, and a DLL of the run-time
# support alone that throws.
add_executable(reload_test tests/windows/reload_test.c)
set_target_properties(reload_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
target_compile_definitions(reload_test PRIVATE UNICODE _UNICODE)
target_link_libraries(reload_test PRIVATE gdi32)
target_link_options(reload_test PRIVATE -municode -static)
add_dependencies(reload_test Tavrel)

add_library(unwind_probe SHARED tests/windows/unwind_probe.cpp platform/win/frames.cpp platform/win/tls.cpp)
set_target_properties(unwind_probe PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                              ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linker)
target_include_directories(unwind_probe PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(unwind_probe PRIVATE -static -static-libgcc -static-libstdc++)
add_dependencies(reload_test unwind_probe)
