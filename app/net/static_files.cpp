/*
 * Looks up embedded files by slash-separated names and turns them into HTTP replies. FileTree
 * takes its files from a list and derives the folders from their paths; open() and read() both
 * reject malformed names before searching. serve_static() first settles redirects for index pages
 * and folders, then reads the file, picks its media type and cuts the body down if the request
 * holds a usable byte range.
 */
#include "net/static_files.h"

#include "core/mime_sniff.h"
#include "core/text.h"
#include "core/utf8.h"

#include <fmt/format.h>

#include <charconv>

namespace tarny {

FileTree::FileTree(std::span<const EmbeddedFile> files) {
    folders_.insert(".");
    for (const auto& f : files) {
        if (f.path.empty()) continue;
        files_.emplace(std::string(f.path), f.data);
        // Each slash ends one parent folder: "assets/js/app.js" adds "assets" and "assets/js". A
        // file at the top level adds none, as "." is already there.
        for (size_t slash = f.path.find('/'); slash != std::string_view::npos;
             slash = f.path.find('/', slash + 1)) {
            folders_.insert(std::string(f.path.substr(0, slash)));
        }
    }
}

// Only one spelling of a path is accepted: "/a", "a/", "a//b", "./a" and "a/../b" all fail,
// because one of their elements is empty, "." or "..".
bool is_valid_tree_name(std::string_view name) {
    if (name == ".") return true;
    if (name.empty() || !is_well_formed_utf8(name)) return false;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        // Without a further slash the count is far larger than the rest of the name, and substr
        // cuts it to the end. After a trailing slash `start` equals the size, which substr still
        // allows, and the empty element is refused.
        std::string_view element = name.substr(start, slash - start);
        if (element.empty() || element == "." || element == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileTree::Entry FileTree::open(std::string_view name) const {
    if (!is_valid_tree_name(name)) return Entry::kNone;
    if (files_.find(name) != files_.end()) return Entry::kFile;
    if (folders_.find(name) != folders_.end()) return Entry::kFolder;
    return Entry::kNone;
}

// Folders give no value here, as only `files_` is searched; open() tells a folder from a missing
// name.
std::optional<std::string_view> FileTree::read(std::string_view name) const {
    if (!is_valid_tree_name(name)) return std::nullopt;
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

namespace {

std::string_view extension_of(std::string_view name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension, while
    // "app.min.js" has ".js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return name.substr(dot);
}

}  // namespace

std::string content_type_for(std::string_view name, std::string_view content) {
    static const std::map<std::string_view, std::string_view> by_extension = {
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".otf", "font/otf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    };
    // Lowered because the table's keys are lower case, so "LOGO.PNG" finds ".png". Unlisted or
    // absent extensions are judged by the content instead.
    std::string ext = to_lower_ascii(extension_of(name));
    if (auto it = by_extension.find(ext); it != by_extension.end()) return std::string(it->second);
    return sniff_media_type(content);
}

namespace {

struct ByteRange {
    size_t first = 0;
    size_t length = 0;
};

// Parses a single "bytes=a-b", "bytes=a-" or "bytes=-n" range against `size`. No value: serve
// the whole file (no header, a form we do not serve, or a malformed header). `unsatisfiable`
// is set when the range lies wholly outside the file.
std::optional<ByteRange> parse_range(std::string_view header, size_t size, bool& unsatisfiable) {
    // Set to true only together with an empty result, so a caller has to test it before treating
    // "no value" as "serve the whole file".
    unsatisfiable = false;
    if (!header.starts_with("bytes=")) return std::nullopt;
    std::string_view ranges = header.substr(6);
    if (ranges.find(',') != std::string_view::npos) return std::nullopt;  // several ranges
    size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s, size_t& out) {
        if (s.empty()) return false;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be digits that fit a size_t; "5x", "+5" and an overflowing number
        // all make the header malformed.
        return ec == std::errc() && ptr == s.data() + s.size();
    };
    std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
    size_t first = 0, last = 0;
    if (a.empty()) {  // the last n bytes
        size_t n = 0;
        if (!number(b, n)) return std::nullopt;
        if (n == 0 || size == 0) {
            unsatisfiable = true;
            return std::nullopt;
        }
        // For 1000 bytes, "-200" gives first 800 and length 200; "-5000" is cut to the whole file.
        n = std::min(n, size);
        return ByteRange{size - n, n};
    }
    if (!number(a, first)) return std::nullopt;
    if (b.empty()) {
        // Avoids 0 - 1 wrapping around for an empty file, which the check of `first` below then
        // refuses.
        last = size == 0 ? 0 : size - 1;
    } else if (!number(b, last) || last < first) {
        return std::nullopt;
    }
    // Also guarantees that `size` is at least 1 for the subtraction that follows. For 1000 bytes,
    // "990-2000" then ends at 999 and has length 10.
    if (first >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    last = std::min(last, size - 1);
    return ByteRange{first, last - first + 1};
}

// The browser resolves the location against the URL it asked for, so no host or path prefix has to
// be known here.
Reply redirect_relative(std::string location) {
    Reply r;
    r.status = http::status::moved_permanently;
    r.headers.set(http::field::location, location);
    return r;
}

}  // namespace

Reply serve_static(const FileTree& tree, const std::string& url_path, const HttpRequest& request) {
    if (url_path.ends_with("/index.html")) return redirect_relative("./");
    // `url_path` must begin with "/", as its first character is dropped without a look to form the
    // tree name.
    std::string name = url_path.substr(1);
    if (tree.open(name) == FileTree::Entry::kFolder) {
        size_t slash = url_path.rfind('/');
        // Only the last element is sent: "/a/b" redirects to "b/", which resolves to "/a/b/".
        return redirect_relative(url_path.substr(slash + 1) + "/");
    }
    // spaFallbackHandler passes only names that open() found, and folders have returned above, so
    // its requests do not reach the 404.
    auto content = tree.read(name);
    if (!content)
        return Reply::text(http::status::not_found, "text/plain; charset=utf-8",
                           "404 page not found\n");

    Reply r;
    r.headers.set(http::field::content_type, content_type_for(name, *content));
    r.headers.set(http::field::accept_ranges, "bytes");
    r.body = *content;
    if (auto range_header = request[http::field::range]; !range_header.empty()) {
        bool unsatisfiable = false;
        auto range = parse_range(range_header, content->size(), unsatisfiable);
        // Tested before `range`, which is empty in this case too and would otherwise let the whole
        // file go out.
        if (unsatisfiable) {
            Reply refused =
                Reply::text(http::status::range_not_satisfiable, "text/plain; charset=utf-8",
                            "invalid range: failed to overlap\n");
            refused.headers.set(http::field::content_range,
                                fmt::format("bytes */{}", content->size()));
            return refused;
        }
        if (range) {
            r.status = http::status::partial_content;
            // The end in the header is inclusive: first 0 and length 100 of 1000 bytes give "bytes
            // 0-99/1000".
            r.headers.set(http::field::content_range,
                          fmt::format("bytes {}-{}/{}", range->first,
                                      range->first + range->length - 1, content->size()));
            r.body = content->substr(range->first, range->length);
        }
    }
    return r;
}

}  // namespace tarny
