# Third-party libraries, found the way Debian 12 ships them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(XercesC REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

if(ZR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
