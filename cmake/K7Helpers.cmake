# Shared build helpers. Every source folder is one static library whose sources are
# picked up by glob, so adding a file needs no edit here.

# Compile options of the DSP code and its benchmarks. No CPU level: x86-64-v2 bought nothing
# measurable over the baseline in the ring and output benchmarks, and the build stays portable.
# A Debug build stays unoptimised, so that a debugger can follow the DSP code.
set(K7_DSP_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-O3>)

# Adds every sub-folder of the current folder that has a CMakeLists.txt.
function(k7_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# k7_add_library(<name> [DEPS <targets...>] [PRIVATE_DEPS <targets...>] [OPTIMIZE_DSP])
# Builds the .cpp/.c/.qrc files of the current folder (recursively) into a static library; a
# sub-folder with a CMakeLists.txt of its own is a library of its own and is left out.
# Code includes a header by its path from the source root ("platform/audio/AudioSystem.h"), and
# sees only the headers of the libraries it links: each library's include root is a folder of
# its own in the build tree that holds one link to the library's source folder.
function(k7_add_library name)
  cmake_parse_arguments(A "OPTIMIZE_DSP" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  file(GLOB_RECURSE own_lists ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  list(REMOVE_ITEM own_lists ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt)
  foreach(list_file ${own_lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    set(kept)
    foreach(src ${srcs})
      string(FIND "${src}" "${sub}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(srcs ${kept})
  endforeach()
  set(real_srcs ${srcs})
  list(FILTER real_srcs INCLUDE REGEX "\\.(cpp|c)$")
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(inc ${PROJECT_BINARY_DIR}/include/${name})
  get_filename_component(link_parent ${inc}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  if(NOT EXISTS ${inc}/${rel})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${inc}/${rel} SYMBOLIC)
  endif()
  if(real_srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${inc})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    if(A_OPTIMIZE_DSP)
      target_compile_options(${name} PRIVATE ${K7_DSP_OPTIONS})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${inc})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# k7_add_test(<name> SOURCES <files...> LIBS <targets...> LABELS <labels...>
#             [WRAPPER <script>] [TIMEOUT <s>] [ENV <VAR=value...>] [SERIAL])
# A Qt Test executable registered with CTest. WRAPPER runs the test under a script that
# starts the services it needs (a private bus, umockdev, a headless audio server). SERIAL
# runs it alone: tests that measure real clocks must not share the machine with the rest.
function(k7_add_test name)
  cmake_parse_arguments(A "SERIAL" "WRAPPER;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Qt6::Test)
  if(A_WRAPPER)
    add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  # Whatever a test keeps in the state folder stays out of the user's own.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
                       "XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/${name}.state;${A_ENV}")
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
