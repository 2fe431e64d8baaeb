# Turns the page's files into a header of string constants, so that vboard
# carries its page and needs nothing at run time:
# cmake -DOUT=header -DFILES=file,file,... -P embed.cmake
set(text "// Made by vboard/embed.cmake from vboard/web/; edit those files instead.\n#pragma once\n#include <string_view>\n")
string(REPLACE "," ";" files "${FILES}")
foreach(f ${files})
  file(READ ${f} body)
  string(FIND "${body}" ")web\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the raw string's end marker")
  endif()
  get_filename_component(name ${f} NAME)
  string(MAKE_C_IDENTIFIER "web_${name}" id)
  string(APPEND text "inline constexpr std::string_view ${id} = R\"web(${body})web\";\n")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
