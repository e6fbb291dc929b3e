/*
 * Checks the file tree, the name rule, the content types and the static replies against one small
 * tree built from kFiles. The tests are mostly tables whose rows run through a single loop, so a
 * new edge case is usually one more row. The reply tests call serve_static directly with requests
 * made by get(), without a server or socket. They rest on what the tree tests establish: which
 * names open, and that files and folders are told apart.
 */
#include "net/static_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarny {
namespace {

// No folder is listed here, so "assets" and "assets/deeper" can only come from the file paths. The
// ten digits of data.bin equal their own offsets, which makes a range's body readable as
// positions: bytes 2-4 are "234".
const std::vector<EmbeddedFile> kFiles = {
    {"index.html", "<!doctype html><title>x</title>"},
    {"assets/app.js", "console.log(1);"},
    {"assets/deeper/data.bin", "0123456789"},
    {"assets/empty.txt", ""},
};

TEST(TreeName, OnlyCleanRelativeNamesOpen) {
    // The rule concerns the name alone; none of these has to exist in a tree. "..." and ".hidden"
    // pass because only elements that are exactly "." or ".." are refused, and the byte 0xFF
    // occurs nowhere in valid UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {".", true},         {"a", true},          {"assets/app.js", true},
        {"...", true},       {".hidden/x", true},  {"", false},
        {"/a", false},       {"a/", false},        {"a//b", false},
        {"./a", false},      {"a/.", false},       {"..", false},
        {"a/../b", false},   {"assets/..", false}, {"a\xff", false},
        {"\xc0\xaf", false},  // an overlong "/"
    };
    for (const auto& [name, valid] : cases)
        EXPECT_EQ(is_valid_tree_name(name), valid) << name;
}

TEST(FileTree, TellsFilesFromFoldersAndReadsOnlyFiles) {
    FileTree tree(kFiles);
    // "asset" is a mere prefix of a folder's name, so a lookup has to match whole elements.
    // "assets/deeper/../app.js" would reach a real file if it were resolved; it must be refused
    // instead.
    const std::pair<std::string, FileTree::Entry> cases[] = {
        {".", FileTree::Entry::kFolder},
        {"assets", FileTree::Entry::kFolder},
        {"assets/deeper", FileTree::Entry::kFolder},
        {"assets/app.js", FileTree::Entry::kFile},
        {"assets/empty.txt", FileTree::Entry::kFile},
        {"asset", FileTree::Entry::kNone},
        {"assets/", FileTree::Entry::kNone},
        {"assets/deeper/../app.js", FileTree::Entry::kNone},
        {"index.html/", FileTree::Entry::kNone},
    };
    for (const auto& [name, entry] : cases)
        EXPECT_EQ(tree.open(name), entry) << name;
    EXPECT_EQ(tree.read("assets/app.js"), "console.log(1);");
    // An empty file gives an optional that holds an empty view, while a folder gives no value.
    // Callers must test the optional, not the length.
    EXPECT_EQ(tree.read("assets/empty.txt"), "");
    EXPECT_EQ(tree.read("assets"), std::nullopt);
    EXPECT_EQ(tree.read("./index.html"), std::nullopt);
}

TEST(ContentType, ByExtensionWithoutCaseElseFromTheContent) {
    struct Case {
        const char* name;
        const char* content;
        const char* type;
    };
    // Empty content in the first rows leaves the extension as the only source of the answer. In
    // "dir.v1/picture" the dot belongs to the folder, so the extension must be sought after the
    // last "/"; finding none, the check falls to the bytes "GIF89a".
    const Case cases[] = {
        {"app.js", "", "text/javascript; charset=utf-8"},
        {"APP.JS", "", "text/javascript; charset=utf-8"},
        {"a/b.Css", "", "text/css; charset=utf-8"},
        {"font.woff2", "", "font/woff2"},
        {"icon.svg", "<svg/>", "image/svg+xml"},
        // no extension, or one the table lacks: the first bytes decide
        {"picture", "\x89PNG\r\n\x1a\n", "image/png"},
        {"dir.v1/picture", "GIF89a", "image/gif"},
        {"notes.unknown", "plain words", "text/plain; charset=utf-8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content_type_for(c.name, c.content), c.type) << c.name;
}

// The target stays "/" because serve_static is given the path separately. set() replaces an
// earlier value, so a field listed twice keeps its last one.
HttpRequest get(std::vector<std::pair<http::field, std::string>> headers = {}) {
    HttpRequest request{http::verb::get, "/", 11};
    for (auto& [field, value] : headers)
        request.set(field, value);
    return request;
}

TEST(ServeStatic, RedirectsIndexPagesAndFoldersAndAnswers404ForNoFile) {
    FileTree tree(kFiles);
    struct Case {
        const char* path;
        unsigned status;
        const char* location;
    };
    // "/assets/index.html" is not in kFiles and still redirects, so that rule must come before the
    // lookup. Locations are relative: from "/assets/deeper" a browser resolves "deeper/" to
    // "/assets/deeper/". An empty location stands for an absent header, which reads as an empty
    // string.
    const Case cases[] = {
        {"/index.html", 301, "./"},
        {"/assets/index.html", 301, "./"},  // whether or not it exists
        {"/assets", 301, "assets/"},
        {"/assets/deeper", 301, "deeper/"},
        {"/assets/missing.js", 404, ""},
        {"/assets/app.js", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply reply = serve_static(tree, c.path, get());
        EXPECT_EQ(static_cast<unsigned>(reply.status), c.status);
        EXPECT_EQ(reply.headers[http::field::location], c.location);
    }
    EXPECT_EQ(serve_static(tree, "/assets/missing.js", get()).body, "404 page not found\n");
}

// The edges of byte ranges; the everyday forms are tested through the server.
TEST(ServeStatic, ByteRangeEdges) {
    FileTree tree(kFiles);
    struct Case {
        const char* file;
        const char* range;
        unsigned status;
        const char* content_range;
        const char* body;
    };
    // Both ends of a range are inclusive, and "-n" asks for the last n bytes. "-25" exceeds the
    // ten bytes and is cut to the whole file, still as 206, whereas "-0" selects nothing and gets
    // 416. An empty file has no byte to select, so its ranges fail too. 18446744073709551616 is
    // 2^64, one more than an unsigned 64-bit number holds, and counts as malformed.
    const Case cases[] = {
        {"data.bin", "bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"data.bin", "bytes=9-9", 206, "bytes 9-9/10", "9"},
        {"data.bin", "bytes=0-", 206, "bytes 0-9/10", "0123456789"},
        {"data.bin", "bytes=-10", 206, "bytes 0-9/10", "0123456789"},
        {"data.bin", "bytes=-25", 206, "bytes 0-9/10", "0123456789"},
        {"data.bin", "bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"data.bin", "bytes=99-100", 416, "bytes */10", "invalid range: failed to overlap\n"},
        {"empty.txt", "bytes=0-", 416, "bytes */0", "invalid range: failed to overlap\n"},
        {"empty.txt", "bytes=-1", 416, "bytes */0", "invalid range: failed to overlap\n"},
        // forms not served as ranges: the whole file
        {"data.bin", "bytes=", 200, "", "0123456789"},
        {"data.bin", "bytes=-", 200, "", "0123456789"},
        {"data.bin", "bytes=a-b", 200, "", "0123456789"},
        {"data.bin", "bytes= 1-2", 200, "", "0123456789"},
        {"data.bin", "bytes=+1-2", 200, "", "0123456789"},
        {"data.bin", "bytes=18446744073709551616-", 200, "", "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.range);
        // One side is made a std::string because == on two char pointers would compare addresses,
        // not text.
        std::string path =
            c.file == std::string("data.bin") ? "/assets/deeper/data.bin" : "/assets/empty.txt";
        Reply reply = serve_static(tree, path, get({{http::field::range, c.range}}));
        EXPECT_EQ(static_cast<unsigned>(reply.status), c.status);
        EXPECT_EQ(reply.headers[http::field::content_range], c.content_range);
        EXPECT_EQ(reply.body, c.body);
    }
}

// Honouring either condition would give 304: the date lies far ahead, and "*" matches any existing
// entity. The 206 shows that both were passed over while the range was still applied.
TEST(ServeStatic, AFileIsServedFromTheTreeWithoutCopyOrDate) {
    FileTree tree(kFiles);
    // Date-based and tag-based conditions cannot hold for files without time or tag.
    Reply reply =
        serve_static(tree, "/assets/deeper/data.bin",
                     get({{http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"},
                          {http::field::if_none_match, "*"},
                          {http::field::range, "bytes=2-4"}}));
    EXPECT_EQ(reply.status, http::status::partial_content);
    EXPECT_EQ(reply.headers[http::field::accept_ranges], "bytes");
    EXPECT_EQ(reply.headers[http::field::last_modified], "");
    EXPECT_EQ(reply.headers[http::field::etag], "");
    // the body is a view into the compiled-in bytes, not a copy
    std::string_view file = *tree.read("assets/deeper/data.bin");
    // The range starts at offset 2 and holds 4 - 2 + 1 = 3 bytes. Comparing pointers, not text, is
    // what proves that nothing was copied.
    EXPECT_EQ(reply.body.data(), file.data() + 2);
    EXPECT_EQ(reply.body.size(), 3u);
    EXPECT_EQ(reply.owned, nullptr);
}

}  // namespace
}  // namespace tarny
