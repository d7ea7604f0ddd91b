# The script built into the image, as build-time data: a C++ source holding its bytes.
# TARN_EMBED_SCRIPT names the file; the default is cmake/embedded.tarn.in, filled in with
# the server and paths below. An empty TARN_EMBED_SCRIPT builds an image without one.
set(TARN_EMBED_SERVER "192.168.0.1" CACHE STRING "HTTP server of the default embedded script")
set(TARN_EMBED_LOADER "boot/loader.efi" CACHE STRING "chained loader of the default script")
set(TARN_EMBED_FILE1 "boot/loader.conf" CACHE STRING "first file fetched by the default script")
set(TARN_EMBED_FILE2 "boot/kernel" CACHE STRING "second file fetched by the default script")
set(TARN_EMBED_FILE3 "boot/initrd" CACHE STRING "third file fetched by the default script")
set(TARN_EMBED_NAME "embedded" CACHE STRING "image name of the embedded script")

set(TARN_EMBED_DEFAULT ${CMAKE_SOURCE_DIR}/cmake/embedded.tarn.in)
set(TARN_EMBED_BYTES "")
set(TARN_EMBED_LEN 0)
if(TARN_EMBED_SCRIPT)
  set(script ${TARN_EMBED_SCRIPT})
  if(script STREQUAL TARN_EMBED_DEFAULT)
    set(script ${CMAKE_BINARY_DIR}/embedded.tarn)
    configure_file(${TARN_EMBED_DEFAULT} ${script} @ONLY)
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARN_EMBED_SCRIPT})
  file(READ ${script} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR TARN_EMBED_LEN "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," TARN_EMBED_BYTES "${hex}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/embedded_script.cpp.in
               ${CMAKE_BINARY_DIR}/embedded_script.cpp @ONLY)
set(TARN_EMBED_SOURCE ${CMAKE_BINARY_DIR}/embedded_script.cpp)
