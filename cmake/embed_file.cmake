# Writes the bytes of IN as a C++ array `g_app_icon_png` into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "extern const unsigned char g_app_icon_png[] = {${body}};\nextern const unsigned g_app_icon_png_size = ${size};\n")
