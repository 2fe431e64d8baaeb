# mbedTLS for the Modbus/TCP Security server (task/tls_*), built here from
# Debian's source package with the gateway's own configuration
# (task/tls_config.h): the host builds and the board build alike, each with
# its own compiler and flags. scripts/deps.sh fetches the source, at the
# version in cmake/mbedtls-source.txt, into a cache outside the build
# directories (GATEWAY_MBEDTLS_SOURCE), which every later build reuses.
# Sets GATEWAY_TLS_ON and the target gateway_mbedtls.
set(GATEWAY_TLS_ON OFF)
if(GATEWAY_TLS STREQUAL "OFF" OR GATEWAY_FUZZ)
  return()
endif()

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/mbedtls-source.txt GATEWAY_MBEDTLS_VERSION LIMIT_COUNT 1)
# As scripts/deps.sh finds it: an empty variable counts as unset.
if(NOT "$ENV{GATEWAY_CACHE}" STREQUAL "")
  set(_tls_cache $ENV{GATEWAY_CACHE})
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_tls_cache $ENV{XDG_CACHE_HOME}/gateway)
else()
  set(_tls_cache $ENV{HOME}/.cache/gateway)
endif()
# The cache's tree of this version, unless another was named: a default
# taken before follows a new version or cache directory.
set(_tls_default ${_tls_cache}/mbedtls-${GATEWAY_MBEDTLS_VERSION})
if(NOT DEFINED GATEWAY_MBEDTLS_SOURCE OR GATEWAY_MBEDTLS_SOURCE STREQUAL "${GATEWAY_MBEDTLS_SOURCE_DEFAULT}")
  set(GATEWAY_MBEDTLS_SOURCE ${_tls_default} CACHE PATH "mbedTLS source tree (scripts/deps.sh fetches it)" FORCE)
endif()
set(GATEWAY_MBEDTLS_SOURCE_DEFAULT ${_tls_default} CACHE INTERNAL "")
if(NOT EXISTS ${GATEWAY_MBEDTLS_SOURCE}/include/mbedtls/ssl.h)
  if(GATEWAY_TLS STREQUAL "ON")
    message(FATAL_ERROR "GATEWAY_TLS=ON: no mbedTLS source in ${GATEWAY_MBEDTLS_SOURCE}; "
                        "scripts/deps.sh run fetches it")
  endif()
  message(STATUS "mbedTLS source not found in ${GATEWAY_MBEDTLS_SOURCE}: gateway without Modbus/TCP Security "
                 "(scripts/deps.sh run fetches it)")
  return()
endif()
set(GATEWAY_TLS_ON ON)
enable_language(C)

# The modules the configuration uses; the others would build to nothing.
set(_tls_modules
  aes aesni asn1parse asn1write base64 bignum chacha20 chachapoly cipher cipher_wrap
  constant_time ctr_drbg ecdh ecdsa ecp ecp_curves entropy entropy_poll error gcm hmac_drbg
  md oid pem pk pk_wrap pkparse platform platform_util poly1305 rsa rsa_internal sha256
  sha512 ssl_ciphersuites ssl_msg ssl_srv ssl_ticket ssl_tls x509 x509_crl x509_crt)
set(_tls_sources)
foreach(m ${_tls_modules})
  list(APPEND _tls_sources ${GATEWAY_MBEDTLS_SOURCE}/library/${m}.c)
endforeach()
add_library(gateway_mbedtls STATIC ${_tls_sources})
target_include_directories(gateway_mbedtls SYSTEM PUBLIC ${GATEWAY_MBEDTLS_SOURCE}/include)
target_include_directories(gateway_mbedtls PRIVATE ${GATEWAY_MBEDTLS_SOURCE}/library)
target_compile_definitions(gateway_mbedtls PUBLIC GATEWAY_TLS=1
                           "MBEDTLS_CONFIG_FILE=\"${CMAKE_SOURCE_DIR}/task/tls_config.h\"")
# The library's code is its makers', not held to the gateway's warnings.
target_compile_options(gateway_mbedtls PRIVATE -w)
set_target_properties(gateway_mbedtls PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
