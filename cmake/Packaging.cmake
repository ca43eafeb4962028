# Installing and packaging: what `cmake --install` puts where, and the Debian package that
# scripts/package.sh makes from it with CPack. The files themselves live in packaging/.
#
# Two packages come from two builds of the same sources (both made by scripts/package.sh):
#   kadrillo      (KADRILLO_BUILD_UI=ON)   the program with its window, desktop entry and icons
#   kadrillo-cli  (KADRILLO_BUILD_UI=OFF)  the headless program only (--batch, --dry-run, --split):
#                                          it links no Qt at all, so a cluster node takes no
#                                          display libraries of Qt's with it
# Both install /usr/bin/kadrillo, so each replaces the other.

set(KADRILLO_PACKAGE_MAINTAINER
  "Kadrillo maintainers <maintainers@users.noreply.c-seed-a1e1f224.example>"
  CACHE STRING "The Maintainer field of the Debian package")

set(_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_gen "${PROJECT_BINARY_DIR}/packaging")
# A third package, python3-kadrillo, comes from the headless build with KADRILLO_PACKAGE_PYTHON
# (preset package-python): the Python module alone, its install component "python".
option(KADRILLO_PACKAGE_PYTHON "Make the package python3-kadrillo (the Python module) with CPack" OFF)
if(KADRILLO_PACKAGE_PYTHON)
  set(_package python3-kadrillo)
  set(_other "")
elseif(KADRILLO_BUILD_UI)
  set(_package kadrillo)
  set(_other kadrillo-cli)
else()
  set(_package kadrillo-cli)
  set(_other kadrillo)
endif()
set(_docdir "${CMAKE_INSTALL_DATADIR}/doc/${_package}")

# Files that Debian wants compressed, made at build time (gzip -n: no name or time stamp inside,
# so that two builds give the same bytes).
function(_kadrillo_gzip source output)
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_pkg_gen}"
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" gzip "${source}" "${output}"
    DEPENDS "${source}" VERBATIM)
endfunction()

configure_file("${_pkg_src}/changelog.in" "${_pkg_gen}/changelog" @ONLY)
_kadrillo_gzip("${_pkg_src}/kadrillo.1" "${_pkg_gen}/kadrillo.1.gz")
_kadrillo_gzip("${_pkg_gen}/changelog" "${_pkg_gen}/changelog.gz")
set(_generated "${_pkg_gen}/kadrillo.1.gz" "${_pkg_gen}/changelog.gz")

# The program and its image codecs module (see outputs/image_codecs.h).
install(TARGETS kadrillo RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS kadrillo_image_codecs LIBRARY DESTINATION "${KADRILLO_INSTALL_MODULEDIR}")

# What both packages carry: the manual page, shell completion, the Slurm script and an example job.
install(FILES "${_pkg_gen}/kadrillo.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${_pkg_src}/kadrillo.bash-completion"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME kadrillo)
install(FILES "${_pkg_src}/copyright" "${_pkg_gen}/changelog.gz" DESTINATION "${_docdir}")
install(FILES "${PROJECT_SOURCE_DIR}/tools/slurm/extract-array.sbatch" "${_pkg_src}/job.txt"
  DESTINATION "${_docdir}/examples")

# The window's share: desktop entry, AppStream metainfo and icons (the PNGs drawn at build time by
# the same code as the window's icon).
if(KADRILLO_BUILD_UI)
  set(_icon_sizes 16 24 32 48 64 128 256)
  set(_icon_pngs "")
  foreach(size IN LISTS _icon_sizes)
    list(APPEND _icon_pngs "${_pkg_gen}/icons/${size}x${size}/apps/kadrillo.png")
  endforeach()
  # (No leak report in a sanitizer build: the tool runs once, at build time.)
  add_custom_command(OUTPUT ${_icon_pngs}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
      $<TARGET_FILE:kadrillo_icon_png> "${_pkg_gen}/icons" ${_icon_sizes}
    DEPENDS kadrillo_icon_png VERBATIM)
  list(APPEND _generated ${_icon_pngs})

  install(FILES "${_pkg_src}/org.kadrillo.Kadrillo.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${_pkg_src}/org.kadrillo.Kadrillo.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${_pkg_src}/kadrillo.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
  install(DIRECTORY "${_pkg_gen}/icons/" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
endif()

# Everything the install rules copy that the build makes; scripts/package.sh builds this with the
# program.
add_custom_target(kadrillo_install_files ALL DEPENDS ${_generated})

# The Debian package.
set(CPACK_GENERATOR DEB)
if(KADRILLO_PACKAGE_PYTHON)
  # Only what the component "python" installs (python/CMakeLists.txt): the package kadrillo under
  # Debian's dist-packages, and its documentation folder.
  install(FILES "${_pkg_src}/copyright" "${_pkg_gen}/changelog.gz" DESTINATION "${_docdir}"
    COMPONENT python)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};Kadrillo;python;/")
  set(CPACK_DEBIAN_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  execute_process(COMMAND python3 -c "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}')"
    OUTPUT_VARIABLE _py OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)$" _py_major_minor "${_py}")
  math(EXPR _py_next "${CMAKE_MATCH_2} + 1")
  # The extension is built for this Python and links numpy's ABI at run time.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${_py_major_minor}), python3 (<< ${CMAKE_MATCH_1}.${_py_next}), python3-numpy")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-torch")
endif()
set(CPACK_PACKAGE_NAME "${_package}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kadrillo")
set(CPACK_PACKAGE_CONTACT "${KADRILLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KADRILLO_PACKAGE_MAINTAINER}")
if(NOT KADRILLO_PACKAGE_PYTHON)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE kadrillo)
# The libraries the program and its module link, as dpkg-shlibdeps finds them: no hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(NOT KADRILLO_PACKAGE_PYTHON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "parallel, slurm-client")
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "${_other}")
  set(CPACK_DEBIAN_PACKAGE_REPLACES "${_other}")
endif()
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(KADRILLO_PACKAGE_PYTHON)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "frame-accurate video frames as numpy arrays")
else()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "frame-accurate video viewer and frame extractor")
endif()
# The long description, wrapped for a terminal (Debian wants lines under 80 characters).
set(_description
  "Kadrillo decodes a video file frame by frame, for people who study video one"
  "frame at a time. Every frame carries its exact index: frame k that Kadrillo"
  "writes is frame k of the video, none skipped or doubled.")
if(KADRILLO_BUILD_UI)
  list(APPEND _description
    "."
    "In its window a user steps, scrubs and runs through a video, saves a frame as"
    "a bitmap, exports the video as a numbered image sequence or re-encodes it"
    "into an AVI file.")
endif()
list(APPEND _description
  "."
  "Without a window, kadrillo --batch JOB.txt runs a frame extraction described"
  "by a small text job file, and kadrillo --split cuts a job into parts for GNU"
  "parallel or a Slurm job array.")
if(KADRILLO_PACKAGE_PYTHON)
  set(_description
    "Kadrillo's decoder for Python: import kadrillo, open a video and read frame k"
    "as a numpy array, exactly frame k of the video, by index, list, time or key"
    "frame, upright, at 8 or 16 bits per component. Lists of frames decode only"
    "what they need, and the GIL is released while decoding.")
elseif(NOT KADRILLO_BUILD_UI)
  list(APPEND _description
    "."
    "This package holds the headless program only: it needs no display and no Qt"
    "libraries. The package kadrillo holds the same program with its window.")
endif()
# CPack puts CPACK_PACKAGE_DESCRIPTION_SUMMARY on the first line, this under it.
string(REPLACE ";" "\n" CPACK_PACKAGE_DESCRIPTION "${_description}")
include(CPack)
