# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# varn_add_sources_here(): adds every .cpp of the calling folder and its
# subfolders, tests/ and fuzz/ folders excluded, to the vnrapi library.
function(varn_add_library_sources)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/(tests|fuzz)/")
  if(srcs)
    target_sources(vnrapi PRIVATE ${srcs})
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
