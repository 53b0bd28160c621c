# The include rules of the source tree (README, "Layout"), checked on the
# real sources: every #include of a file under SOURCE_DIR/src is read and
# held against the rules below.
#
#   cmake -DSOURCE_DIR=DIR [-DEXPECTED=LIST] -P check.cmake
#
# Fails, listing every violation as "FILE -> INCLUDE", when there is one.
# With EXPECTED (such lines separated by '|') it succeeds only when exactly
# those violations are found: that is how the check itself is tested.
cmake_minimum_required(VERSION 3.25)

# Each directory of src/ and the directories it may include from. The core
# is layered one way: common, then text, then store, then app (with the
# platform seam beside it), then commands; the front ends sit on top, and
# the programs' main files may include anything.
set(allowed_common common)
set(allowed_text common text)
set(allowed_store common text store)
set(allowed_platform common platform)
set(allowed_app common text store platform app)
set(allowed_commands common text store platform app commands)
set(allowed_serve common text store platform app commands serve)
set(allowed_desktop common text store platform app commands desktop)
set(layers common text store platform app commands serve desktop)

# The desktop's toolkits appear only in desktop/; the HTTP library only in
# desktop/ (its custom scheme) and serve/.
set(toolkit_headers gtk gdk webkit2 X11 libayatana-appindicator glib gio jsc)
set(http_headers libsoup)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}/src")
endif()

set(found "")
foreach(file IN LISTS sources)
  if(NOT file MATCHES "/")
    continue()  # a program's main file
  endif()
  string(REGEX MATCH "^[^/]+" layer "${file}")
  file(STRINGS ${SOURCE_DIR}/src/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(included "${CMAKE_MATCH_1}")
      string(REGEX MATCH "^[^/]+" target_layer "${included}")
      if(NOT layer IN_LIST layers OR NOT included MATCHES "/"
         OR NOT target_layer IN_LIST allowed_${layer})
        list(APPEND found "${file} -> ${included}")
      endif()
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      # The library: the header's directory, or its name (glib.h, glib-unix.h).
      string(REGEX REPLACE "/.*$|(-unix)?\\.h$" "" library "${header}")
      if((library IN_LIST toolkit_headers AND NOT layer STREQUAL "desktop")
         OR (library IN_LIST http_headers AND NOT layer MATCHES "^(desktop|serve)$"))
        list(APPEND found "${file} -> <${header}>")
      endif()
    endif()
  endforeach()
endforeach()

if(DEFINED EXPECTED)
  string(REPLACE "|" ";" EXPECTED "${EXPECTED}")
  list(SORT EXPECTED)
  list(SORT found)
  if(NOT found STREQUAL EXPECTED)
    string(REPLACE ";" "\n  " found_text "${found}")
    string(REPLACE ";" "\n  " expected_text "${EXPECTED}")
    message(FATAL_ERROR "found:\n  ${found_text}\nexpected:\n  ${expected_text}")
  endif()
  list(LENGTH found count)
  message(STATUS "the ${count} violations expected were found")
elseif(found)
  string(REPLACE ";" "\n  " found_text "${found}")
  message(FATAL_ERROR "includes that break the layering (README, \"Layout\"):\n  ${found_text}")
else()
  list(LENGTH sources count)
  message(STATUS "${count} files keep the include rules")
endif()
