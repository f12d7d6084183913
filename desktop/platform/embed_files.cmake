# Writes OUTPUT, a C++ include with one byte array per input file, named by the arrays in NAMES.
# cmake -DOUTPUT=... -DINPUTS="a;b" -DNAMES="kA;kB" -P embed_files.cmake
set(text "// Generated from the files in desktop/data; do not edit.\n")
foreach(input name IN ZIP_LISTS INPUTS NAMES)
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "constexpr unsigned char ${name}[] = {${bytes}};\n")
endforeach()
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
