# The harness mode of the one-shot loads, decodes and crops. It runs against
# a test copy of the library that also holds the harness's hook natives
# (tests/glue/java/hooks), built from the same objects; the fixtures and
# their oracle pictures are made by oneshot_fixtures.sh at test time.
add_library(qvharness_lib SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${CMAKE_CURRENT_LIST_DIR}/hooks/harness_hooks.cpp)
foreach(m ${QV_MODULES})
  target_sources(qvharness_lib PRIVATE $<TARGET_OBJECTS:qvo_${m}>)
endforeach()
target_include_directories(qvharness_lib PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/ipp ${QV_JNI_INCLUDE_DIRS})
target_compile_options(qvharness_lib PRIVATE ${QV_WARNINGS})
target_link_libraries(qvharness_lib PRIVATE qvplatform)
set_target_properties(qvharness_lib PROPERTIES OUTPUT_NAME quorvex_zynkelmo2
                      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/java-harness-lib)
add_test(NAME glue_java_oneshot
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_oneshot.sh ${QV_JAVAC} ${QV_JAVA} ${CMAKE_CURRENT_LIST_DIR}
          ${CMAKE_BINARY_DIR}/java-harness-lib ${CMAKE_BINARY_DIR}/java-harness "${asan_runtime}")
# The format tests' fixtures (damaged and hostile files among them) go
# through every door too.
set_tests_properties(glue_java_oneshot PROPERTIES LABELS glue SKIP_RETURN_CODE 77 TIMEOUT 900
                     FIXTURES_REQUIRED pictures ENVIRONMENT "QV_FIXTURES=${QV_FIXTURES_DIR}")
