# The cross build for Windows with the mingw-w64 compilers of the posix
# thread model (the win32 model has no std::thread or std::mutex), shared by
# the toolchain files, which set CMAKE_SYSTEM_PROCESSOR first.
set(CMAKE_SYSTEM_NAME Windows)
set(VELMORZE_MINGW_TRIPLET ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER   ${VELMORZE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORZE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${VELMORZE_MINGW_TRIPLET}-windres)

# Libraries and packages come from the cross sysroot, plus any prefixes given
# in VELMORZE_CROSS_PREFIXES (the GoogleTest built for this target).
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORZE_MINGW_TRIPLET} ${VELMORZE_CROSS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMORZE_CROSS_PREFIXES)

# One self-contained .exe: no libstdc++, libgcc, winpthread or zlib DLL to ship.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ ${VELMORZE_MINGW_LINK_FLAGS}")

# Test programs run through wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
