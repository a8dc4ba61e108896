# Writes the bytes of IN as a C++ array into OUT.
file(READ ${IN} HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BYTES "${HEX}")
file(WRITE ${OUT} "#include <span>\nstatic const unsigned char kTrayPng[] = {${BYTES}};\nstd::span<const unsigned char> trayIconPng() { return kTrayPng; }\n")
