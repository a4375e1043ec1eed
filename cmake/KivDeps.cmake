# Third-party dependencies, all from Debian packages (scripts/install-deps.sh);
# libsrtp 2 is built from Debian's source package (scripts/build-libsrtp.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)

# Header-only libraries.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kiv_asio INTERFACE)
target_include_directories(kiv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kiv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kiv_asio INTERFACE Threads::Threads)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(kiv_rapidjson INTERFACE)
target_include_directories(kiv_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# libsrtp 2 with OpenSSL as its crypto back end, linked statically from the
# checkout's own prefix. A libsrtp built with NSS (Debian's binary package)
# is refused: it makes an NSS context for every packet and takes NSS locks
# shared by all threads.
set(KIV_LIBSRTP_PREFIX "${PROJECT_SOURCE_DIR}/.deps/libsrtp2/install" CACHE PATH
    "Prefix of libsrtp 2 built with OpenSSL (scripts/build-libsrtp.sh)")
set(kiv_srtp_archive "${KIV_LIBSRTP_PREFIX}/lib/libsrtp2.a")
if(NOT EXISTS "${kiv_srtp_archive}" OR NOT EXISTS "${KIV_LIBSRTP_PREFIX}/include/srtp2/srtp.h")
  message(FATAL_ERROR "libsrtp2 not found in ${KIV_LIBSRTP_PREFIX}: run scripts/build-libsrtp.sh "
                      "(scripts/install-deps.sh runs it)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kiv_srtp_archive}")
include(${CMAKE_CURRENT_LIST_DIR}/KivSrtpCheck.cmake)
kiv_srtp_backend("${kiv_srtp_archive}" kiv_srtp_backend_found)
if(NOT kiv_srtp_backend_found STREQUAL "openssl")
  message(FATAL_ERROR "${kiv_srtp_archive} uses the ${kiv_srtp_backend_found} crypto back end, not OpenSSL: "
                      "rebuild it (scripts/build-libsrtp.sh)")
endif()
add_library(kiv_srtp2 STATIC IMPORTED GLOBAL)
set_target_properties(kiv_srtp2 PROPERTIES IMPORTED_LOCATION "${kiv_srtp_archive}")
target_include_directories(kiv_srtp2 SYSTEM INTERFACE "${KIV_LIBSRTP_PREFIX}/include")
target_link_libraries(kiv_srtp2 INTERFACE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
