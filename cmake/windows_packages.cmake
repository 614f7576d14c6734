# The libraries of a Windows build, in place of find_package's Linux ones.
# The header-only ones are Debian's own copies, the same the Linux build
# uses: a folder of links to them keeps the rest of /usr/include (glibc's
# headers) out of the cross compiler's search path. SQLite is compiled from
# the amalgamation that scripts/setup makes from Debian's source package,
# GoogleTest from Debian's source copy (it names its targets GTest::*).
# Everything links statically.

set(TAVRIN_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build-windows-deps CACHE PATH
    "Where scripts/setup put the sources that a Windows build compiles")

set(tavrin_linux_headers ${PROJECT_BINARY_DIR}/linux-headers)
foreach(dir boost nlohmann spdlog fmt CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(MAKE_DIRECTORY ${tavrin_linux_headers})
  file(CREATE_LINK /usr/include/${dir} ${tavrin_linux_headers}/${dir} SYMBOLIC)
endforeach()

function(tavrin_header_library name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${name} SYSTEM INTERFACE ${tavrin_linux_headers})
  target_compile_definitions(${name} INTERFACE ${ARGN})
endfunction()
tavrin_header_library(Boost::headers)
tavrin_header_library(nlohmann_json::nlohmann_json)
tavrin_header_library(spdlog::spdlog_header_only)
tavrin_header_library(fmt::fmt FMT_HEADER_ONLY)
tavrin_header_library(CLI11::CLI11)

set(tavrin_sqlite ${TAVRIN_WINDOWS_DEPS}/sqlite)
if(NOT EXISTS ${tavrin_sqlite}/sqlite3.c)
  message(FATAL_ERROR "${tavrin_sqlite}/sqlite3.c is missing: run scripts/setup")
endif()
enable_language(C)
add_library(tavrin_sqlite3 STATIC ${tavrin_sqlite}/sqlite3.c)
target_include_directories(tavrin_sqlite3 SYSTEM PUBLIC ${tavrin_sqlite})
# The store opens no extensions; the connection pool uses threads.
target_compile_definitions(tavrin_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1)
add_library(SQLite::SQLite3 ALIAS tavrin_sqlite3)

if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
