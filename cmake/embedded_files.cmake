# The pages (src/api/static) and the npm-installed browser libraries are
# compiled into the program, so that the executable alone serves them.
# Included from src/CMakeLists.txt once tavrin_api_http exists.

set(tavrin_npm_files
  socket.io-client/dist/socket.io.min.js
  socket.io-client/dist/socket.io.min.js.map
  uplot/dist/uPlot.iife.min.js
  uplot/dist/uPlot.min.css)

set(tavrin_embedded_manifest "")
set(tavrin_embedded_inputs "")
set(tavrin_missing_npm_files "")
foreach(file IN LISTS tavrin_npm_files)
  set(path ${PROJECT_SOURCE_DIR}/node_modules/${file})
  if(NOT EXISTS ${path})
    list(APPEND tavrin_missing_npm_files node_modules/${file})
  endif()
  get_filename_component(name ${file} NAME)
  string(APPEND tavrin_embedded_manifest "vendor/${name}=${path}\n")
  list(APPEND tavrin_embedded_inputs ${path})
endforeach()
if(tavrin_missing_npm_files)
  list(JOIN tavrin_missing_npm_files ", " missing)
  message(FATAL_ERROR "The browser libraries are missing (${missing}). "
                      "Run scripts/setup, which installs them from npm, then configure again.")
endif()

file(GLOB tavrin_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/api/static/*)
foreach(path IN LISTS tavrin_pages)
  get_filename_component(name ${path} NAME)
  string(APPEND tavrin_embedded_manifest "${name}=${path}\n")
  list(APPEND tavrin_embedded_inputs ${path})
endforeach()

set(tavrin_embedded_dir ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${tavrin_embedded_dir}/embedded_files.txt CONTENT "${tavrin_embedded_manifest}")
add_custom_command(
  OUTPUT ${tavrin_embedded_dir}/embedded_files.cpp
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${tavrin_embedded_dir}/embedded_files.txt
          -DOUTPUT=${tavrin_embedded_dir}/embedded_files.cpp -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${tavrin_embedded_inputs} ${tavrin_embedded_dir}/embedded_files.txt ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the pages and browser libraries"
  VERBATIM)
target_sources(tavrin_api_http PRIVATE ${tavrin_embedded_dir}/embedded_files.cpp)
