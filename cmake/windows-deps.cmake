# The dependencies of a Windows build made on Linux with mingw-w64. Debian
# has no Windows builds of them: GoogleTest is built from its sources, and
# the header-only libraries are used from the host's headers, each folder
# made visible on its own so that the rest of /usr/include (Linux's C
# library) stays out of the cross compiler's way.

include(${CMAKE_CURRENT_LIST_DIR}/googletest-from-source.cmake)

set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
# A header-only library from the host, as an imported target of the name its
# own CMake package gives it.
function(add_host_header_library target folder)
  if(NOT EXISTS "${host_headers}/${folder}")
    file(CREATE_LINK "/usr/include/${folder}" "${host_headers}/${folder}" SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${host_headers}"
    INTERFACE_INCLUDE_DIRECTORIES "${host_headers}")
endfunction()
add_host_header_library(nlohmann_json::nlohmann_json nlohmann)
add_host_header_library(CLI11::CLI11 CLI)

# Programs are linked statically: under Wine (or on a Windows machine) they
# then need no DLL of the compiler's beside them.
add_link_options(-static)
