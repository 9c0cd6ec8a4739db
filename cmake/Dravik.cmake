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

# The shared sample images, built into the test support as its default (the environment variable
# DRAVIK_TESTDATA still wins); a checkout elsewhere than beside ../shared names the folder itself.
set(DRAVIK_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "the shared sample images")

# dravik_tests(<name> [DRIVES_CLASSES] DEPENDS <libraries without prefix>...) builds every test
# source in the calling folder into one executable and registers each of its tests with ctest.
# DRIVES_CLASSES: its tests call the program's classes straight from their bodies, with no window
# to click, and those calls are the tests' own (tests/support/DrivesClasses.cpp); elsewhere a test
# body's calls are checked as the user's, unless made inside a TestsOwnUse.

function(dravik_tests name)
  cmake_parse_arguments(ARG "DRIVES_CLASSES" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(ARG_DRIVES_CLASSES)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/support/DrivesClasses.cpp)
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE dravik_testsupport ${ARG_LIBS})
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(test_${name} PRIVATE dravik_${dep})
  endforeach()
  set_target_properties(test_${name} PROPERTIES ENABLE_EXPORTS ON)
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    DISCOVERY_TIMEOUT 60)
endfunction()

# dravik_tests_use_bad_sector_fs(<name>) gives test_<name> the FUSE helper of the operations tests (a
# file whose reads, writes or attributes fail or hang), as BAD_SECTOR_FS, when libfuse3 is there to
# build it; the helper's target may be made later in the configuration.
function(dravik_tests_use_bad_sector_fs name)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
  endif()
  if(FUSE3_FOUND)
    add_dependencies(test_${name} bad_sector_fs)
    target_compile_definitions(test_${name} PRIVATE BAD_SECTOR_FS="$<TARGET_FILE:bad_sector_fs>")
  endif()
endfunction()

# dravik_check_layers(<folders in layer order> <first folder with windows>) stops the configuration
# when a library links or includes a library above it (which is also how a cycle would begin), or
# when a library below the first window folder links QtWidgets.
function(dravik_check_layers folders first_ui_folder)
  set(present "")
  foreach(folder IN LISTS folders)
    if(EXISTS ${CMAKE_SOURCE_DIR}/src/${folder}/CMakeLists.txt)
      list(APPEND present ${folder})
    endif()
  endforeach()
  list(FIND present ${first_ui_folder} first_ui)
  get_property(libraries GLOBAL PROPERTY DRAVIK_LIBRARIES)
  set(index 0)
  foreach(folder IN LISTS present)
    list(GET libraries ${index} library)
    get_target_property(links ${library} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      list(FIND libraries ${link} at)
      if(at GREATER_EQUAL ${index})
        message(FATAL_ERROR "layering: ${library} (src/${folder}) links ${link}, which is not below it")
      endif()
      if(index LESS first_ui AND link STREQUAL "Qt6::Widgets")
        message(FATAL_ERROR "layering: ${library} (src/${folder}) is headless but links Qt6::Widgets")
      endif()
    endforeach()
    file(GLOB sources ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/src/${folder}/*.h)
    foreach(source IN LISTS sources)
      file(STRINGS ${source} includes REGEX "^#include \"[a-z/]+/[A-Za-z0-9_]+\\.h\"")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^#include \"([a-z/]+)/[A-Za-z0-9_]+\\.h\".*" "\\1" included ${line})
        list(FIND present ${included} at)
        if(at GREATER ${index})
          message(FATAL_ERROR "layering: ${source} includes ${included}, a layer above src/${folder}")
        endif()
      endforeach()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()
