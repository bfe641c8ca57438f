# cmake -DSOURCE_DIR=... -DOUTPUT=... -P engine_digest.cmake
# Writes OUTPUT, a header naming the patch engine by the SHA-256 of its sources (each file's path
# and content). The build cache puts it into every address, so that a changed engine never takes
# what an earlier one made. The header is rewritten only when the digest changes.
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/velpatch/src/* ${SOURCE_DIR}/velpatch/include/*)
list(APPEND files velpatch/CMakeLists.txt)
list(SORT files)
set(text "")
foreach(file ${files})
  file(SHA256 ${SOURCE_DIR}/${file} digest)
  string(APPEND text "${file} ${digest}\n")
endforeach()
string(SHA256 digest "${text}")
set(header "// Made by engine_digest.cmake.\n#define VLR_ENGINE_SOURCE_DIGEST \"${digest}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${header}")
  file(WRITE ${OUTPUT} "${header}")
endif()
