# The one place that finds third-party packages; every library links the
# imported targets below and nothing else.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(date REQUIRED)
find_package(tl-expected REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)

find_path(MDNSD_INCLUDE_DIR libmdnsd/mdnsd.h REQUIRED)
find_library(MDNSD_LIBRARY mdnsd REQUIRED)
add_library(qarno_mdnsd UNKNOWN IMPORTED)
set_target_properties(qarno_mdnsd PROPERTIES
  IMPORTED_LOCATION ${MDNSD_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MDNSD_INCLUDE_DIR})

if(QARNO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QARNO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
