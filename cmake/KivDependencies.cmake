# Debian packages the programs link. Debian's Thrift ships no CMake config, so it comes from pkg-config.

find_package(PkgConfig REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
# Untrusted XML (property lists, packages' tables of contents) is read through libxml2's parser.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# Zip archives of packages, made and opened by the sync-application stand-in.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
# kivfpd mounts each domain's replica with FUSE where the machine allows it.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
find_program(THRIFT_COMPILER thrift REQUIRED)
if(KIV_BUILD_GTK)
  pkg_check_modules(GTKMM REQUIRED IMPORTED_TARGET gtkmm-3.0)
  # Global shortcuts bind with the system through keybinder where it is installed.
  pkg_check_modules(KEYBINDER QUIET IMPORTED_TARGET keybinder-3.0)
  # Videos play through GStreamer where it is installed; without it they show their poster.
  pkg_check_modules(GSTREAMER QUIET IMPORTED_TARGET gstreamer-1.0)
  if(KIV_UI_WEBKIT)
    # 2.40 answers script messages with a reply; 2.36 answers scheme requests with a response.
    pkg_check_modules(WEBKIT QUIET IMPORTED_TARGET webkit2gtk-4.1>=2.40)
    if(NOT WEBKIT_FOUND)
      message(WARNING "KIV_UI_WEBKIT: webkit2gtk-4.1 2.40 or later is not installed; web views stay headless fakes")
    endif()
  endif()
endif()

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS
  thread log log_setup serialization program_options filesystem system date_time chrono regex)
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(nlohmann_json 3 REQUIRED)
# libcrypto: the extension's content checksums; libssl: the handshakes of the platform's TLS checks.
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
# zlib: the tables of contents and data of installer packages.
find_package(ZLIB REQUIRED)
# libcurl: the URL loading of the platform's net module.
find_package(CURL REQUIRED)
# The layer table (scripts/checklayers.py) gives the engine libraries their files.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The Guidelines Support Library is header only (libmsgsl-dev).
find_path(GSL_INCLUDE_DIR gsl/gsl REQUIRED)
add_library(kiv_gsl INTERFACE)
target_include_directories(kiv_gsl SYSTEM INTERFACE ${GSL_INCLUDE_DIR})

# boost.log must be linked dynamically with the matching flag.
add_library(kiv_boost INTERFACE)
target_compile_definitions(kiv_boost INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)
target_link_libraries(kiv_boost INTERFACE
  Boost::thread Boost::log Boost::log_setup Boost::serialization Boost::program_options
  Boost::filesystem Boost::system Boost::date_time Boost::chrono Boost::regex Threads::Threads)
