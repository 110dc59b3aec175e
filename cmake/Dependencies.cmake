# Every dependency comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS json url)

pkg_check_modules(nghttp2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(nghttp3 REQUIRED IMPORTED_TARGET libnghttp3)
pkg_check_modules(mnl REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(idn2 REQUIRED IMPORTED_TARGET libidn2)

# BoringSSL (android-libboringssl-dev) ships shared libraries and headers only,
# without a pkg-config file. Its headers must come before the system OpenSSL 3
# headers, which other packages pull in, and its libraries must be found at run
# time through the rpath: OpenSSL 3 must never be loaded beside it.
set(MARLEVO_BORINGSSL_INCLUDE /usr/include/android)
set(MARLEVO_BORINGSSL_LIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)
if(NOT EXISTS ${MARLEVO_BORINGSSL_INCLUDE}/openssl/ssl.h OR NOT EXISTS ${MARLEVO_BORINGSSL_LIBDIR}/libssl.so)
  message(FATAL_ERROR "BoringSSL not found; run scripts/setup (android-libboringssl-dev)")
endif()

add_library(marlevo::crypto SHARED IMPORTED)
set_target_properties(marlevo::crypto PROPERTIES
  IMPORTED_LOCATION ${MARLEVO_BORINGSSL_LIBDIR}/libcrypto.so.0
  IMPORTED_NO_SONAME OFF)
add_library(marlevo::ssl SHARED IMPORTED)
set_target_properties(marlevo::ssl PROPERTIES
  IMPORTED_LOCATION ${MARLEVO_BORINGSSL_LIBDIR}/libssl.so.0
  INTERFACE_LINK_LIBRARIES marlevo::crypto)
add_library(marlevo_boringssl INTERFACE)
target_include_directories(marlevo_boringssl SYSTEM BEFORE INTERFACE ${MARLEVO_BORINGSSL_INCLUDE})
target_link_libraries(marlevo_boringssl INTERFACE marlevo::ssl marlevo::crypto)
target_link_options(marlevo_boringssl INTERFACE "LINKER:-rpath,${MARLEVO_BORINGSSL_LIBDIR}")
add_library(marlevo::boringssl ALIAS marlevo_boringssl)

function(marlevo_boringssl_rpath target)
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH ${MARLEVO_BORINGSSL_LIBDIR}
    INSTALL_RPATH ${MARLEVO_BORINGSSL_LIBDIR})
endfunction()
