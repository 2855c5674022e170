# The small STEP files of make_step_fixtures.cpp, written with the toolkit's own writer at
# build time into ORLIMO_STEP_FIXTURES (set in the including scope), with the target
# step_fixtures that makes them. Included by the tests and by the fuzz build.
add_executable(make_step_fixtures ${CMAKE_CURRENT_LIST_DIR}/make_step_fixtures.cpp)
target_include_directories(make_step_fixtures SYSTEM PRIVATE ${OpenCASCADE_INCLUDE_DIR})
target_link_libraries(make_step_fixtures PRIVATE TKernel TKMath TKG3d TKBRep TKTopAlgo TKPrim TKLCAF TKXCAF
                      TKXSBase TKSTEP TKXDESTEP)
set(ORLIMO_STEP_FIXTURES "${CMAKE_CURRENT_BINARY_DIR}/fixtures")
add_custom_command(OUTPUT ${ORLIMO_STEP_FIXTURES}/assembly.step ${ORLIMO_STEP_FIXTURES}/open_shell.step
                   COMMAND ${CMAKE_COMMAND} -E env LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../lsan.supp
                           $<TARGET_FILE:make_step_fixtures> ${ORLIMO_STEP_FIXTURES}
                   DEPENDS make_step_fixtures)
add_custom_target(step_fixtures ALL DEPENDS ${ORLIMO_STEP_FIXTURES}/assembly.step)
