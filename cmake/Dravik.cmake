# dravik_library(<name> [DEPENDS <library names without the dravik_ prefix>...] [QT <Qt components>...])
# builds every source in the calling folder into the static library dravik_<name>.
function(dravik_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;QT;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_library(dravik_${name} STATIC ${sources})
  target_include_directories(dravik_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(dravik_${name} PUBLIC dravik_${dep})
  endforeach()
  set(qt Core)
  list(APPEND qt ${ARG_QT})
  foreach(component IN LISTS qt)
    target_link_libraries(dravik_${name} PUBLIC Qt6::${component})
  endforeach()
  target_link_libraries(dravik_${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY DRAVIK_LIBRARIES dravik_${name})
endfunction()

# dravik_tests(<name> DEPENDS <libraries without prefix>...) builds every test source in the calling
# folder into one executable and registers each of its tests with ctest.
function(dravik_tests name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE dravik_testsupport ${ARG_LIBS})
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(test_${name} PRIVATE dravik_${dep})
  endforeach()
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;DRAVIK_SOURCE_DIR=${CMAKE_SOURCE_DIR};DRAVIK_TESTDATA=${CMAKE_SOURCE_DIR}/../shared/testdata"
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()
