// The snapshot document that /api/data answers: every stored value at once, as one JSON
// object. Another instance of the server in indirect mode reads its `weather` member, so the
// document is a format of its own and stays byte for byte as it is.
#pragma once

#include <string>
#include <string_view>

namespace tarny {

// The fixed text that the snapshot carries in place of the radar image.
inline constexpr std::string_view kSnapshotRadarText =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)";

// The document, compact, members in byte order of their names, strings escaped HTML-safe.
std::string make_snapshot_json();

}  // namespace tarny
