# mbedTLS for the Modbus/TCP Security server (task/tls_*), from Debian's
# libmbedtls-dev (host) or libmbedtls-dev:armhf (board build, multiarch).
#
# Debian builds the library without its own allocator hooks
# (MBEDTLS_PLATFORM_MEMORY, MBEDTLS_MEMORY_BUFFER_ALLOC_C are off), so its
# objects call calloc and free directly. The gateway links a copy of the
# static archives in which those two symbols are renamed to the static
# pool's (task/tls_pool), and time/gmtime_r to the board's clock: only the
# library's own calls change, the rest of the gateway keeps the C library's.
# Sets GATEWAY_TLS_ON and the target gateway_mbedtls.
set(GATEWAY_TLS_ON OFF)
if(GATEWAY_TLS STREQUAL "OFF" OR GATEWAY_FUZZ)
  return()
endif()

if(CMAKE_LIBRARY_ARCHITECTURE)
  set(_tls_arch ${CMAKE_LIBRARY_ARCHITECTURE})
elseif(CMAKE_CROSSCOMPILING)
  set(_tls_arch ${GATEWAY_CROSS_PREFIX})
else()
  set(_tls_arch x86_64-linux-gnu)
endif()
set(_tls_libs mbedtls mbedx509 mbedcrypto)
set(_tls_found ON)
foreach(lib ${_tls_libs})
  find_file(MBEDTLS_${lib}_A lib${lib}.a PATHS /usr/lib/${_tls_arch} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT MBEDTLS_${lib}_A)
    set(_tls_found OFF)
  endif()
endforeach()
if(NOT EXISTS /usr/include/mbedtls/ssl.h OR NOT EXISTS /usr/include/psa/crypto.h)
  set(_tls_found OFF)
endif()
if(NOT _tls_found)
  if(GATEWAY_TLS STREQUAL "ON")
    message(FATAL_ERROR "GATEWAY_TLS=ON: no static mbedTLS for ${_tls_arch} (libmbedtls-dev)")
  endif()
  message(STATUS "mbedTLS for ${_tls_arch} not found: gateway without Modbus/TCP Security")
  return()
endif()
set(GATEWAY_TLS_ON ON)

# The headers only, without the rest of /usr/include (which would shadow
# the cross compiler's own C library headers).
set(_tls_inc ${CMAKE_BINARY_DIR}/mbedtls-include)
file(MAKE_DIRECTORY ${_tls_inc})
foreach(dir mbedtls psa)
  if(NOT EXISTS ${_tls_inc}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_tls_inc}/${dir} SYMBOLIC)
  endif()
endforeach()

# A library built with the 64-bit time_t of a 32-bit C library calls
# __time64; one built before that calls time with a 32-bit time_t.
execute_process(COMMAND ${CMAKE_NM} -u ${MBEDTLS_mbedcrypto_A} OUTPUT_VARIABLE _tls_undef ERROR_QUIET)
set(_tls_time32 0)
if(_tls_undef MATCHES "__time64")
  set(_tls_renames "calloc gw_tls_calloc\nfree gw_tls_free\n__time64 gw_tls_time\n__gmtime64_r gw_tls_gmtime_r\n")
else()
  set(_tls_renames "calloc gw_tls_calloc\nfree gw_tls_free\ntime gw_tls_time\ngmtime_r gw_tls_gmtime_r\n")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(_tls_time32 1)
  endif()
endif()
file(WRITE ${CMAKE_BINARY_DIR}/mbedtls-renames.txt "${_tls_renames}")

add_library(gateway_mbedtls INTERFACE)
target_include_directories(gateway_mbedtls SYSTEM INTERFACE ${_tls_inc})
target_compile_definitions(gateway_mbedtls INTERFACE GATEWAY_TLS=1 GATEWAY_TLS_LIB_TIME32=${_tls_time32})
set(_tls_archives)
foreach(lib ${_tls_libs})
  set(out ${CMAKE_BINARY_DIR}/mbedtls-lib/lib${lib}.a)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/mbedtls-lib
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${CMAKE_BINARY_DIR}/mbedtls-renames.txt ${MBEDTLS_${lib}_A} ${out}
    DEPENDS ${MBEDTLS_${lib}_A} ${CMAKE_BINARY_DIR}/mbedtls-renames.txt
    COMMENT "mbedTLS ${lib}: allocations to the static pool")
  list(APPEND _tls_archives ${out})
endforeach()
add_custom_target(gateway_mbedtls_archives DEPENDS ${_tls_archives})
add_dependencies(gateway_mbedtls gateway_mbedtls_archives)
target_link_libraries(gateway_mbedtls INTERFACE ${_tls_archives})
