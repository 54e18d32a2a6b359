# cmake --install: libraries, headers, tiffkit, pkg-config file, CMake package.
include(CMakePackageConfigHelpers)

install(TARGETS imgkernel faxcodec tiffilter EXPORT tiffilterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS tiffkit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/tiffilter DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The exported targets carry no build-tree include paths.
foreach(target imgkernel faxcodec tiffilter)
  target_include_directories(${target} INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

install(EXPORT tiffilterTargets NAMESPACE tiffilter::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tiffilter)
configure_package_config_file(cmake/tiffilterConfig.cmake.in
  ${CMAKE_BINARY_DIR}/tiffilterConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tiffilter)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tiffilterConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tiffilterConfig.cmake
  ${CMAKE_BINARY_DIR}/tiffilterConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tiffilter)

# The prefix is found from the .pc file's own place, so the file stays right
# when the tree is installed with `cmake --install --prefix` or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_up "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
configure_file(cmake/tiffilter.pc.in ${CMAKE_BINARY_DIR}/tiffilter.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tiffilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
