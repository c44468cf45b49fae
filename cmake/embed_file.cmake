# Writes the bytes of IN as a C++ array into OUT: `NAME` (default
# g_app_icon_png) and `NAME_size`.
if(NOT NAME)
  set(NAME g_app_icon_png)
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "extern const unsigned char ${NAME}[] = {${body}};\nextern const unsigned ${NAME}_size = ${size};\n")
