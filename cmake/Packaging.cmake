# The Debian package: `cpack -G DEB` in the build folder makes parvelin_<version>_<arch>.deb.
# It holds what `cmake --install --prefix /usr` installs, plus the copyright file and the
# changelog that Debian asks of every package. Its texts come from the AppStream metainfo, so
# the software centre and apt describe the program alike.
set(parvelin_metainfo ${PROJECT_SOURCE_DIR}/resources/desktop/org.parvelin.Parvelin.metainfo.xml)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${parvelin_metainfo})
file(READ ${parvelin_metainfo} parvelin_metainfo_text)
# Semicolons would split the texts as CMake lists; they stand aside until the texts are made.
string(ASCII 31 parvelin_semicolon)
string(REPLACE ";" "${parvelin_semicolon}" parvelin_metainfo_text "${parvelin_metainfo_text}")

# The text of an XML element's content on one line: whitespace collapsed, entities decoded.
function(parvelin_xml_text out text)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  foreach(entity "&lt;|<" "&gt;|>" "&quot;|\"" "&apos;|'" "&amp;|&")
    string(REPLACE "|" ";" entity "${entity}")
    list(GET entity 0 from)
    list(GET entity 1 to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# TEXT broken into lines of at most WIDTH characters, at spaces.
function(parvelin_wrap out text width)
  string(REPLACE " " ";" words "${text}")
  set(lines "")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER width)
      string(APPEND lines "${line}\n")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND lines "${line}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "<summary>([^<]*)</summary>" match "${parvelin_metainfo_text}")
parvelin_xml_text(parvelin_summary "${CMAKE_MATCH_1}")
string(REGEX MATCH "<description>(.*)</description>" match "${parvelin_metainfo_text}")
string(REGEX MATCHALL "<(p|li)>[^<]*</(p|li)>" parvelin_paragraphs "${CMAKE_MATCH_1}")
if(parvelin_summary STREQUAL "" OR NOT parvelin_paragraphs)
  message(FATAL_ERROR "no summary or description paragraphs in ${parvelin_metainfo}")
endif()
# The long description under the summary: paragraphs apart by an empty line (which CPack
# writes as " ."), list items as "- " lines.
set(parvelin_description "")
foreach(paragraph IN LISTS parvelin_paragraphs)
  string(REGEX MATCH "^<(p|li)>(.*)</" match "${paragraph}")
  set(kind "${CMAKE_MATCH_1}")
  parvelin_xml_text(text "${CMAKE_MATCH_2}")
  if(kind STREQUAL "li")
    parvelin_wrap(text "- ${text}" 76)
    string(REPLACE "\n" "\n  " text "${text}")
    string(APPEND parvelin_description "\n${text}")
  else()
    parvelin_wrap(text "${text}" 78)
    if(NOT parvelin_description STREQUAL "")
      string(APPEND parvelin_description "\n")
    endif()
    string(APPEND parvelin_description "\n${text}")
  endif()
endforeach()

string(STRIP "${parvelin_description}" parvelin_description)
foreach(text parvelin_summary parvelin_description)
  string(REPLACE "${parvelin_semicolon}" ";" ${text} "${${text}}")
endforeach()

string(REGEX MATCH "<url type=\"homepage\">([^<]*)</url>" match "${parvelin_metainfo_text}")
set(parvelin_homepage "${CMAKE_MATCH_1}")
string(REGEX MATCH "<developer_name>([^<]*)</developer_name>" match "${parvelin_metainfo_text}")
parvelin_xml_text(parvelin_developer "${CMAKE_MATCH_1}")
set(parvelin_maintainer "${parvelin_developer} <developers@parvelin.example.org>")

# The changelog lists the metainfo's releases, newest first, as the metainfo does.
string(REGEX MATCHALL "<release version=\"[^\"]+\" date=\"[^\"]+\"" parvelin_releases "${parvelin_metainfo_text}")
set(parvelin_changelog "")
foreach(release IN LISTS parvelin_releases)
  string(REGEX MATCH "version=\"([^\"]+)\" date=\"([^\"]+)\"" match "${release}")
  set(release_version "${CMAKE_MATCH_1}")
  execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}" OUTPUT_VARIABLE release_date
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(APPEND parvelin_changelog "parvelin (${release_version}) unstable; urgency=medium\n\n"
    "  * Release ${release_version}.\n\n -- ${parvelin_maintainer}  ${release_date}\n\n")
endforeach()
if(NOT parvelin_changelog MATCHES "^parvelin \\(${PROJECT_VERSION}\\)")
  message(WARNING "the newest release in ${parvelin_metainfo} is not ${PROJECT_VERSION}: "
    "add it there, or the package's changelog and the software centre show an older version")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/changelog "${parvelin_changelog}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/install-docs.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/install-docs.cmake @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME parvelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "${parvelin_developer}")
set(CPACK_PACKAGE_CONTACT "${parvelin_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${parvelin_summary}")
set(CPACK_PACKAGE_DESCRIPTION "${parvelin_description}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${parvelin_homepage}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The copyright file and changelog go into the package only; a plain install has no use for them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_BINARY_DIR}/packaging/install-docs.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${parvelin_maintainer}")
# Depends: the packages of the shared libraries the program links, from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The windows are laid out for Tahoma, whose metric twin comes with Wine's fonts; the Chinese
# and Japanese language files need a font with their characters. HEVC is decoded faster through
# libavcodec, which is loaded when present (libde265 decodes it otherwise), so dpkg-shlibdeps
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wine, fonts-wqy-microhei, libavcodec59")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
