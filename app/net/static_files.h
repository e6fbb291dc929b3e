// A read-only file tree compiled into the executable and a standard file server over it.
#pragma once

#include "net/embedded_files.h"
#include "net/router.h"

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tarny {

class FileTree {
  public:
    explicit FileTree(std::span<const EmbeddedFile> files);

    enum class Entry { kNone, kFile, kFolder };
    // Opens only clean relative names: not empty, valid UTF-8, no leading or trailing "/",
    // no empty, "." or ".." element; the single name "." is the top folder.
    Entry open(std::string_view name) const;
    std::optional<std::string_view> read(std::string_view name) const;

  private:
    std::map<std::string, std::string_view, std::less<>> files_;
    std::set<std::string, std::less<>> folders_;
};

bool is_valid_tree_name(std::string_view name);

// Content type by the file name's extension; for unknown extensions, from the first bytes.
std::string content_type_for(std::string_view name, std::string_view content);

// Serves the tree entry `url_path` ("/" + a name that opened) as a standard file server does:
// "…/index.html" redirects to "./", a folder to its last element plus "/", a file is answered
// whole or as the byte range asked for. Never lists a folder.
Reply serve_static(const FileTree& tree, const std::string& url_path, const HttpRequest& request);

}  // namespace tarny
