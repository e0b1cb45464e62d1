# Cross build for i686 Windows, the program's real target.
set(CMAKE_SYSTEM_PROCESSOR i686)
# Large-address-aware: the arrays for a 64 MiB file and the prefix table
# need more than the 2 GiB a 32-bit process gets otherwise.
set(VELMORZE_MINGW_LINK_FLAGS "-Wl,--large-address-aware")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
