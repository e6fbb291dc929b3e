// A file compiled into the executable: its path inside its tree and its bytes.
#pragma once

#include <span>
#include <string_view>

namespace tarny {

struct EmbeddedFile {
    std::string_view path;  // relative, "/"-separated: "index.html", "assets/index-x.js"
    std::string_view data;
};

// The built browser application (embed/webui), compiled in by the build.
std::span<const EmbeddedFile> embedded_webui_files();

}  // namespace tarny
