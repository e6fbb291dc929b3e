// The server's routes: the WebSocket endpoint, the JSON snapshot and the browser application.
#pragma once

#include "net/router.h"
#include "net/static_files.h"

#include <string>

namespace tarny {

// The fixed text that the snapshot carries in place of the radar image.
inline constexpr std::string_view kSnapshotRadarText =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)";

// The snapshot document of /api/data, compact, members in byte order of their names.
std::string make_snapshot_json();

Reply apiDataHandler(const RequestContext& context);
Reply wsHandler(const RequestContext& context);
// Serves files of `tree`; every path that names none gets the index page.
Handler spaFallbackHandler(const FileTree& tree);

// Builds the route table over the application tree `tree` (which must outlive the router).
Router make_router(const FileTree& tree);

}  // namespace tarny
