# The desktop executable: the GTK/WebKit window, the program entry and the interface compiled in.
if(KALVORO_BUILD_SHELL)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

  # Build-time generator of the asset table.
  add_executable(kalvoro_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
  target_link_libraries(kalvoro_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

  # The built interface when there is one, else the placeholder page. Globbing ui/dist with
  # CONFIGURE_DEPENDS makes a later `npm run build` switch over on the next build.
  file(GLOB_RECURSE KALVORO_UI_DIST CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/dist/*)
  if(EXISTS ${CMAKE_SOURCE_DIR}/ui/dist/index.html)
    set(KALVORO_UI_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
    set(KALVORO_UI_FILES ${KALVORO_UI_DIST})
  else()
    set(KALVORO_UI_DIR ${CMAKE_SOURCE_DIR}/src/shell/placeholder)
    file(GLOB_RECURSE KALVORO_UI_FILES CONFIGURE_DEPENDS ${KALVORO_UI_DIR}/*)
  endif()
  message(STATUS "Kalvoro: embedding the interface from ${KALVORO_UI_DIR}")
  set(KALVORO_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
  add_custom_command(
    OUTPUT ${KALVORO_ASSETS_CPP}
    COMMAND kalvoro_embed_assets ${KALVORO_UI_DIR} ${KALVORO_ASSETS_CPP}
    DEPENDS kalvoro_embed_assets ${KALVORO_UI_FILES}
    COMMENT "Compressing the interface into the executable"
    VERBATIM)

  file(GLOB KALVORO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
  add_executable(kalvoro ${KALVORO_SHELL_SOURCES} ${KALVORO_ASSETS_CPP})
  target_link_libraries(kalvoro PRIVATE kalvoro_core PkgConfig::GTK3 PkgConfig::WEBKITGTK)
  # Developer tools in the web view only in debug builds.
  target_compile_definitions(kalvoro PRIVATE $<$<CONFIG:Debug>:KALVORO_DEVTOOLS=1>)
endif()
