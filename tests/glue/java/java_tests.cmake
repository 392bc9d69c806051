# The Java harness of the glue: compiled with javac at test time and run by
# the host's JVM under -Xcheck:jni. There is no JVM for the armhf target, so
# the harness is not registered there (a skip would hide nothing but would
# break the rule that CI runs every registered test); on ARM the glue is
# covered by test_glue over the fake JNI environment.
set(QV_HARNESS_MODES main mask0 norect lacking iter stepcodec)
if(CMAKE_CROSSCOMPILING)
  message(STATUS "Java harness: host only (no JVM for the cross target)")
  return()
endif()
# The sanitizer runtime that the instrumented library needs, preloaded into
# the (uninstrumented) JVM: GCC's libasan, or clang's shared runtime, which
# carries its UBSan part as well.
set(asan_runtime "")
if(QV_SANITIZE)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT EXISTS "${asan_runtime}")
    message(FATAL_ERROR "sanitizer runtime for the Java harness not found (${asan_runtime})")
  endif()
endif()
foreach(mode ${QV_HARNESS_MODES})
  # The stepped codec reads pixel buffers and writes MPO files through the
  # hook natives: it runs against the test copy of the library.
  set(lib_target quorvex_zynkelmo2)
  if(mode STREQUAL "stepcodec")
    set(lib_target qvharness_lib)
  endif()
  add_test(NAME glue_java_${mode}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_harness.sh ${QV_JAVAC} ${QV_JAVA} ${CMAKE_CURRENT_LIST_DIR}
            $<TARGET_FILE_DIR:${lib_target}> ${CMAKE_BINARY_DIR}/java-harness/${mode} ${mode} "${asan_runtime}")
  set_tests_properties(glue_java_${mode} PROPERTIES LABELS glue FIXTURES_REQUIRED pictures
                       ENVIRONMENT "QV_FIXTURES=${QV_FIXTURES_DIR}")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/oneshot.cmake)
