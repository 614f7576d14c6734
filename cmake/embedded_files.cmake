# The pages (src/api/static), the API descriptions and the npm-installed
# browser libraries are compiled into the program, so that the executable
# alone serves them. Included from src/CMakeLists.txt once tavrin_api_http
# exists.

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

# Each API description is made at build time from the files a person edits:
# src/api/description/<name>.json, the frame, and one file an area in the
# folder of that name (cmake/api_description.py merges them).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(tavrin_description_dir ${PROJECT_SOURCE_DIR}/src/api/description)
set(tavrin_api_version_header ${PROJECT_SOURCE_DIR}/src/api/api_version.h)
foreach(document IN ITEMS openapi asyncapi)
  file(GLOB areas CONFIGURE_DEPENDS ${tavrin_description_dir}/${document}/*.json)
  set(frame ${tavrin_description_dir}/${document}.json)
  set(output ${tavrin_embedded_dir}/${document}.json)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/api_description.py
            --version-header ${tavrin_api_version_header} --output ${output} ${frame} ${areas}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/api_description.py ${tavrin_api_version_header} ${frame} ${areas}
    COMMENT "Making the API description ${document}.json"
    VERBATIM)
  string(APPEND tavrin_embedded_manifest "${document}.json=${output}\n")
  list(APPEND tavrin_embedded_inputs ${output})
endforeach()

file(CONFIGURE OUTPUT ${tavrin_embedded_dir}/embedded_files.txt CONTENT "${tavrin_embedded_manifest}")
add_custom_command(
  OUTPUT ${tavrin_embedded_dir}/embedded_files.cpp
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${tavrin_embedded_dir}/embedded_files.txt
          -DOUTPUT=${tavrin_embedded_dir}/embedded_files.cpp -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${tavrin_embedded_inputs} ${tavrin_embedded_dir}/embedded_files.txt ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the pages and browser libraries"
  VERBATIM)
target_sources(tavrin_api_http PRIVATE ${tavrin_embedded_dir}/embedded_files.cpp)
