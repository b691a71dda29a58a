# Extracts the catalogue messages of the library and the commands into a
# template: cmake -DSOURCE_DIR=<project> -DOUTPUT=<file.pot> [-DVERSION=x.y.z]
#   -DXGETTEXT=<xgettext> -P cmake/xgettext.cmake
#
# A catalogue message is the text of bv::message(stream, "text", ...), of
# dgettext(domain, "text") and gettext("text"), or a text marked with _()
# (translated where it stands) or N_() (looked up later). Every source and
# internal header of src/ and tools/ is read, so new files are covered as
# they appear.
foreach(v SOURCE_DIR OUTPUT XGETTEXT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "xgettext.cmake: ${v} is not set")
  endif()
endforeach()
if(NOT DEFINED VERSION)
  set(VERSION "")
endif()
file(GLOB sources RELATIVE ${SOURCE_DIR}
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h
  ${SOURCE_DIR}/src/internal/*.cpp ${SOURCE_DIR}/src/internal/*.h
  ${SOURCE_DIR}/tools/*.cpp ${SOURCE_DIR}/tools/*.h)
list(SORT sources)
execute_process(
  COMMAND ${XGETTEXT} --language=C++ --from-code=UTF-8 --force-po
          --keyword=message:2 --keyword=dgettext:2 --keyword=gettext:1 --keyword=_ --keyword=N_
          --add-comments=TRANSLATORS: --add-location=file --sort-by-file
          --package-name=brivane --package-version=${VERSION}
          "--copyright-holder=the brivane developers"
          --output=${OUTPUT} ${sources}
  WORKING_DIRECTORY ${SOURCE_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed (${rc})")
endif()
