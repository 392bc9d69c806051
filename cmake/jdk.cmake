# The JDK that the Java glue is built against: jni.h (and the Linux jni_md.h)
# for every target, javac and java for the host's Java harness. The armhf
# build compiles the glue with the same headers: JNI's types are fixed-width
# there too, and no JVM runs on the cross target.
find_program(QV_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
if(NOT QV_JAVAC)
  message(FATAL_ERROR "javac not found: the Java glue needs a JDK (scripts/deps.sh installs openjdk-17-jdk-headless)")
endif()
get_filename_component(QV_JAVAC_REAL ${QV_JAVAC} REALPATH)
get_filename_component(QV_JDK_BIN ${QV_JAVAC_REAL} DIRECTORY)
get_filename_component(QV_JDK_HOME ${QV_JDK_BIN} DIRECTORY)
set(QV_JNI_INCLUDE_DIRS ${QV_JDK_HOME}/include ${QV_JDK_HOME}/include/linux)
if(NOT EXISTS ${QV_JDK_HOME}/include/jni.h OR NOT EXISTS ${QV_JDK_HOME}/include/linux/jni_md.h)
  message(FATAL_ERROR "jni.h not found under ${QV_JDK_HOME}/include: install a full JDK (openjdk-17-jdk-headless)")
endif()
set(QV_JAVA ${QV_JDK_BIN}/java)
if(NOT CMAKE_CROSSCOMPILING AND NOT EXISTS ${QV_JAVA})
  message(FATAL_ERROR "java not found beside ${QV_JAVAC_REAL}")
endif()
# The name of the int field of java.io.FileDescriptor: "descriptor" on the
# handset's runtime, "fd" on the host JDK.
set(QV_JAVA_FD_FIELD "fd" CACHE STRING "int field of java.io.FileDescriptor that holds the descriptor")
