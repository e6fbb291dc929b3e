# The browser application: built by Vite into embed/webui (when its sources change), then
# compiled into the executable as a generated source, so the server reads no file at run time.
set(WEBUI_DIR "${CMAKE_SOURCE_DIR}/webui")
set(WEBUI_OUT "${CMAKE_SOURCE_DIR}/embed/webui")
set(WEBUI_STAMP "${WEBUI_OUT}/.build-stamp")

if(TARNY_WEB_BUILD)
  file(GLOB_RECURSE WEBUI_SOURCES CONFIGURE_DEPENDS
       "${WEBUI_DIR}/src/*" "${WEBUI_DIR}/public/*")
  file(GLOB WEBUI_CONFIG CONFIGURE_DEPENDS
       "${WEBUI_DIR}/index.html" "${WEBUI_DIR}/package.json" "${WEBUI_DIR}/package-lock.json"
       "${WEBUI_DIR}/vite.config.*" "${WEBUI_DIR}/tsconfig*.json")
  list(FILTER WEBUI_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT "${WEBUI_STAMP}"
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/build-webui"
    DEPENDS ${WEBUI_SOURCES} ${WEBUI_CONFIG}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Building the browser application"
    VERBATIM)
  set(WEBUI_TREE_DEPENDS "${WEBUI_STAMP}")
elseif(EXISTS "${WEBUI_STAMP}")
  # Another build made the tree: embed it again whenever that build renews it.
  set(WEBUI_TREE_DEPENDS "${WEBUI_STAMP}")
endif()

add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/generated/embedded_webui.cpp"
  COMMAND "${TARNY_EMBED_TREE_COMMAND}" "${WEBUI_OUT}"
          "${CMAKE_BINARY_DIR}/generated/embedded_webui.cpp" tarny::embedded_webui_files
  DEPENDS "${TARNY_EMBED_TREE_COMMAND}" ${WEBUI_TREE_DEPENDS}
  COMMENT "Embedding the browser application"
  VERBATIM)

add_library(webui_assets STATIC "${CMAKE_BINARY_DIR}/generated/embedded_webui.cpp")
target_include_directories(webui_assets PRIVATE "${CMAKE_SOURCE_DIR}/app")
