# Cross build for the board: ARMv7-A, hard float, Debian's arm-linux-gnueabihf
# toolchain. Everything is linked statically, so the board needs no matching C
# library and the tests run under plain qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(GATEWAY_CROSS_PREFIX arm-linux-gnueabihf CACHE STRING "cross toolchain prefix")
set(CMAKE_C_COMPILER ${GATEWAY_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${GATEWAY_CROSS_PREFIX}-g++)
set(CMAKE_STRIP ${GATEWAY_CROSS_PREFIX}-strip CACHE FILEPATH "")

# A board deployed now must keep its clock and files right after January 2038.
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${CMAKE_CXX_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${GATEWAY_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests built here run under user-mode emulation.
find_program(GATEWAY_QEMU_ARM qemu-arm)
if(GATEWAY_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GATEWAY_QEMU_ARM})
endif()
