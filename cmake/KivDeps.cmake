# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SRTP2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(OSIP2 REQUIRED IMPORTED_TARGET libosip2)

# Header-only libraries.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(kiv_asio INTERFACE)
target_include_directories(kiv_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(kiv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(kiv_asio INTERFACE Threads::Threads)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(kiv_rapidjson INTERFACE)
target_include_directories(kiv_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
