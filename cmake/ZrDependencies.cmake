# Third-party libraries, found the way Debian 12 ships them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
find_package(XercesC REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# ACE_SSL: Debian's ACE_SSL.pc names an include folder that does not exist
# (/usr/kerberos/include), which CMake refuses in an IMPORTED_TARGET, so the
# library is found by hand and carries ACE and OpenSSL with it.
find_library(ACE_SSL_LIB NAMES ACE_SSL REQUIRED)
find_path(ACE_SSL_INC ace/SSL/SSL_Context.h REQUIRED)
if(NOT TARGET ACE_SSL::ACE_SSL)
  add_library(ACE_SSL::ACE_SSL UNKNOWN IMPORTED)
  set_target_properties(ACE_SSL::ACE_SSL PROPERTIES
    IMPORTED_LOCATION "${ACE_SSL_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${ACE_SSL_INC}"
    INTERFACE_LINK_LIBRARIES "PkgConfig::ACE;OpenSSL::SSL;OpenSSL::Crypto")
endif()
# Berkeley DB's C++ library ships no pkg-config or CMake files.
find_library(BDB_CXX_LIB NAMES db_cxx REQUIRED)
find_path(BDB_CXX_INC db_cxx.h REQUIRED)
if(NOT TARGET BerkeleyDB::CXX)
  add_library(BerkeleyDB::CXX UNKNOWN IMPORTED)
  set_target_properties(BerkeleyDB::CXX PROPERTIES
    IMPORTED_LOCATION "${BDB_CXX_LIB}"
    INTERFACE_INCLUDE_DIRECTORIES "${BDB_CXX_INC}")
endif()
# picojson (the JSON parser and encoder of the core) is header-only and ships
# no pkg-config or CMake files.
find_path(PICOJSON_INC picojson.h REQUIRED)
if(NOT TARGET PicoJSON::PicoJSON)
  add_library(PicoJSON::PicoJSON INTERFACE IMPORTED)
  set_target_properties(PicoJSON::PicoJSON PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${PICOJSON_INC}")
endif()
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)

if(ZR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
