# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# varn_layer(NAME <layer> [BELOW <lower layers...>] [LIBS <outside libraries...>])
# One layer of the common library: the .cpp files of lib/<layer>/ (tests/ and
# fuzz/ excluded) as the static library varn_<layer>.  Its sources see only
# their own layer and the layers it links: each layer's include root holds a
# single link, lib/<layer>, to its folder, so an include of a layer above
# does not resolve and the build fails on it.
function(varn_layer)
  cmake_parse_arguments(L "" "NAME" "BELOW;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(root ${PROJECT_BINARY_DIR}/layers/${L_NAME})
  file(MAKE_DIRECTORY ${root}/lib)
  if(NOT EXISTS ${root}/lib/${L_NAME})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/lib/${L_NAME} SYMBOLIC)
  endif()
  add_library(varn_${L_NAME} STATIC ${srcs})
  target_include_directories(varn_${L_NAME} PUBLIC ${root})
  foreach(below ${L_BELOW})
    target_link_libraries(varn_${L_NAME} PUBLIC varn_${below})
  endforeach()
  if(L_LIBS)
    target_link_libraries(varn_${L_NAME} PUBLIC ${L_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VARN_LAYERS varn_${L_NAME})
endfunction()

# varn_layer_tests(<layer> [LIBS ...] [DEPENDS ...]): the unit tests in
# lib/<layer>/tests/*.cpp as <layer>_tests.
function(varn_layer_tests layer)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(srcs)
    varn_unit_tests(NAME ${layer}_tests SOURCES ${srcs} ${ARGN})
  endif()
endfunction()

# varn_add_subdirs(): adds each direct subfolder that has a CMakeLists.txt.
function(varn_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# varn_unit_tests(NAME <target> SOURCES <files...> [LIBS <libs...>]
#                 [DEPENDS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; each TEST becomes a CTest test.
function(varn_unit_tests)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE vnrapi GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE VARN_BUILD_DIR="${PROJECT_BINARY_DIR}"
                             VARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

# varn_program(<name> <sources...>): a program the cluster installs for its
# users, administrators and daemons.  Each one goes into the build's list
# of installed programs, programs.txt in the build folder (one file path a
# line; scripts/cluster builds and installs exactly these), and is installed
# by `cmake --install` into bin/.  Test programs use add_executable.
function(varn_program name)
  add_executable(${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VARN_PROGRAMS ${name})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()

# varn_write_program_list(): writes programs.txt (called once, after every
# folder was added).
function(varn_write_program_list)
  get_property(programs GLOBAL PROPERTY VARN_PROGRAMS)
  list(SORT programs)
  set(lines "")
  foreach(p ${programs})
    string(APPEND lines "$<TARGET_FILE:${p}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/programs.txt CONTENT "${lines}")
endfunction()
