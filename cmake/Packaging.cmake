# The pkg-config file beside the CMake package, and `make package`: a Debian package of
# everything the install rules put in place (the tool, its manual page, the libraries,
# the headers, dd.txt, the CMake and pkg-config files).

set(DICOMTK_SUMMARY "C++ DICOM toolkit and the dicom tool for testing DICOM nodes")

# The static layers, each before the layers it links (the reverse of their order), so
# that a plain linker line resolves them in one pass.
set(DICOMTK_PC_LIBS "")
set(pc_layers ${dicomtk_layers})
list(REVERSE pc_layers)
foreach(layer ${pc_layers})
  if(TARGET dicomtk_${layer})
    get_target_property(layer_type dicomtk_${layer} TYPE)
    if(layer_type STREQUAL "STATIC_LIBRARY")
      string(APPEND DICOMTK_PC_LIBS " -ldicomtk_${layer}")
    endif()
  endif()
endforeach()
string(STRIP "${DICOMTK_PC_LIBS}" DICOMTK_PC_LIBS)
# The prefix seen from the pkg-config folder (the install folders are relative ones).
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH DICOMTK_PC_PREFIX /prefix/${pc_dir} /prefix)
string(REGEX REPLACE "/$" "" DICOMTK_PC_PREFIX "${DICOMTK_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dicomtk.pc.in ${CMAKE_BINARY_DIR}/dicomtk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/dicomtk.pc DESTINATION ${pc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dicomtk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${DICOMTK_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION "The console tool dicom, which views DICOM files and echoes, sends to,
receives from, queries, retrieves from and relays between DICOM nodes, with
its manual page; and the toolkit's static libraries, headers, data
dictionary, CMake package and pkg-config file.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "dicomtk developers <dicomtk@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# A tool linked against the shared C library (DICOMTK_STATIC_TOOL off, the sanitizer
# builds) depends on it.
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
