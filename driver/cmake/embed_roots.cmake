# Turns a PEM bundle into a C++ source holding it as one string, so that the
# binary carries its own TLS roots and never reads the system store.
file(READ "${IN}" pem HEX)
string(LENGTH "${pem}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem}")
file(WRITE "${OUT}" "// Generated at build time from ${IN}.\n#include <cstddef>\nnamespace tarvelo::tls {\nextern const unsigned char BUILTIN_ROOTS_PEM[] = {${bytes}0x00};\nextern const std::size_t BUILTIN_ROOTS_PEM_LEN = ${byte_len};\n}\n")
