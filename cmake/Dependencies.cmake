# Every library comes from a Debian -dev package (scripts/install-deps).
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# xxHash64: the content hashes of the differential archive.
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
# libdeflate: whole-buffer Deflate and CRC-32 of the project archive's entries.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(CLI11 REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# libyaml: byte positions of values in job files, to patch them in place.
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# ICU: Unicode case folding and lower case (test-filter queries, test-tree order).
find_package(ICU REQUIRED COMPONENTS uc)
# cpp-httplib: the stand-in service of the tests only.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# c-ares: the local host checker resolves names itself (hosts file, name servers).
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
# libssh: the tunnel-mode probe's SSH client (and the SSH stand-in's server).
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
# Boost (header-only parts): Asio and Beast, for the local HTTP servers and the
# WebSocket upgrade of the tunnel-mode probe.
find_package(Boost 1.74 REQUIRED)
# spdlog: the dependency-file readers' own log.
find_package(spdlog REQUIRED)
