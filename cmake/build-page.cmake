# Builds the drop-files page, web/dist/m2lk.html, which the packages hold:
# the npm package's WebAssembly core (the wasm preset's build, with Debian's
# Emscripten), then the page's pinned packages and its single file. Run with
# cmake -DM2LK_SOURCE_DIR=... -P; stops with what is missing.
foreach(tool emcc node npm)
  # Found on PATH alone, as a shell finds it.
  find_program(M2LK_${tool} ${tool} PATHS ENV PATH NO_DEFAULT_PATH NO_CACHE)
  if(NOT M2LK_${tool})
    if(tool STREQUAL emcc)
      set(package emscripten)
    elseif(tool STREQUAL node)
      set(package nodejs)
    else()
      set(package npm)
    endif()
    message(FATAL_ERROR "m2lk: the packages hold the drop-files page (web/dist/m2lk.html), "
                        "whose build needs ${tool}, which is missing (apt-get install ${package})")
  endif()
endforeach()

function(m2lk_step what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "m2lk: building the drop-files page: ${what} failed (${failed})")
  endif()
endfunction()

set(dir ${M2LK_SOURCE_DIR})
m2lk_step("cmake --preset wasm" ${CMAKE_COMMAND} --preset wasm)
m2lk_step("cmake --build --preset wasm" ${CMAKE_COMMAND} --build --preset wasm)
set(dir ${M2LK_SOURCE_DIR}/web)
m2lk_step("npm ci in web/" ${M2LK_npm} ci --no-audit --no-fund)
m2lk_step("npm run build in web/" ${M2LK_npm} run build)
if(NOT EXISTS ${M2LK_SOURCE_DIR}/web/dist/m2lk.html)
  message(FATAL_ERROR "m2lk: the page's build left no web/dist/m2lk.html")
endif()
