# The Windows program's resources: the icon, the version resource and the application
# manifest, compiled by mingw-w64's windres (CMake's RC language) into a GUI program.
#   include(cmake/windows_resources.cmake)
#   cvh_windows_gui_resources(cvh-launcher)
#
# The icon is drawn at build time from data/icons/cvh-launcher.svg in the sizes Windows
# asks for (16 to 48 for lists and title bars, 64 and 256 for large views) and packed into
# one .ico by icotool (icoutils); the 256 image stays PNG-compressed inside it. The product
# name comes from the application's configuration (src/app/config.hpp) and the version
# is the project's, which the launcher reports too, so the version resource cannot drift
# from what the launcher says of itself.

enable_language(RC)

set(cvh_winres_source_dir ${CMAKE_CURRENT_LIST_DIR}/..)

function(cvh_windows_gui_resources target)
  set(out ${CMAKE_BINARY_DIR}/windows-resources)
  if(NOT TARGET cvh_windows_resource_files)
    find_program(CVH_RSVG_CONVERT rsvg-convert)
    find_program(CVH_ICOTOOL icotool)
    if(NOT CVH_RSVG_CONVERT OR NOT CVH_ICOTOOL)
      message(FATAL_ERROR "rsvg-convert or icotool is missing: run scripts/install-deps --windows")
    endif()

    set(svg ${cvh_winres_source_dir}/data/icons/cvh-launcher.svg)
    set(pngs)
    foreach(n 16 24 32 48 64 256)
      set(png ${out}/icon-${n}.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
        COMMAND ${CVH_RSVG_CONVERT} --width ${n} --height ${n} --format png --output ${png} ${svg}
        DEPENDS ${svg}
        COMMENT "Drawing the ${n}x${n} Windows icon")
      if(n EQUAL 256)
        list(APPEND pngs --raw=${png})
      else()
        list(APPEND pngs ${png})
      endif()
      list(APPEND png_files ${png})
    endforeach()
    add_custom_command(OUTPUT ${out}/cvh-launcher.ico
      COMMAND ${CVH_ICOTOOL} --create --output=${out}/cvh-launcher.ico ${pngs}
      DEPENDS ${png_files}
      COMMENT "Packing the Windows icon")

    # The product's name, read from the one place that states it; the version is the
    # project's, which the program reads as well (launcher_version.hpp).
    set(config_hpp ${cvh_winres_source_dir}/src/app/config.hpp)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${config_hpp})
    file(READ ${config_hpp} config)
    if(NOT config MATCHES "kProductName = \"([^\"]+)\"")
      message(FATAL_ERROR "no kProductName in ${config_hpp}")
    endif()
    set(CVH_PRODUCT_NAME ${CMAKE_MATCH_1})
    if(NOT PROJECT_VERSION MATCHES "^(([0-9]+)\\.([0-9]+)\\.([0-9]+))$")
      message(FATAL_ERROR "the project's version \"${PROJECT_VERSION}\" is not of the form N.N.N")
    endif()
    set(CVH_VERSION ${CMAKE_MATCH_1})
    set(CVH_VERSION_NUMERIC "${CMAKE_MATCH_2},${CMAKE_MATCH_3},${CMAKE_MATCH_4},0")
    set(CVH_RESOURCE_IDS ${cvh_winres_source_dir}/src/shell/windows_resources.h)
    set(CVH_ICON_FILE ${out}/cvh-launcher.ico)
    set(CVH_MANIFEST_FILE ${out}/app.manifest)
    configure_file(${cvh_winres_source_dir}/cmake/windows_app.manifest.in ${out}/app.manifest @ONLY)
    configure_file(${cvh_winres_source_dir}/cmake/windows_app.rc.in ${out}/app.rc @ONLY)

    add_custom_target(cvh_windows_resource_files DEPENDS ${out}/cvh-launcher.ico)
  endif()

  target_sources(${target} PRIVATE ${out}/app.rc)
  set_source_files_properties(${out}/app.rc TARGET_DIRECTORY ${target} PROPERTIES
    OBJECT_DEPENDS "${out}/cvh-launcher.ico;${out}/app.manifest;${cvh_winres_source_dir}/src/shell/windows_resources.h")
  add_dependencies(${target} cvh_windows_resource_files)
endfunction()
