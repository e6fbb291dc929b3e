// The documents that list the settings (the README, the manual page, the Debian settings file
// and the Containerfile) name every variable of the settings table with its default, and no
// variable the server does not read: a setting added in the code but in no document, or one
// documented with a default the code no longer has, fails here.
#include "startup/settings_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tarny::test {
namespace {

std::vector<std::string> lines_of(const std::string& relative_path) {
    std::ifstream in(std::string(TARNY_SOURCE_DIR) + "/" + relative_path);
    EXPECT_TRUE(in) << relative_path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::set<std::string> table_names() {
    std::set<std::string> names;
    for (const SettingRow& row : settings_table())
        names.insert(row.name);
    return names;
}

// The TARNY_* variables named at the start of the lines that match `listing` (its first group).
std::set<std::string> listed_names(const std::vector<std::string>& lines,
                                   const std::regex& listing) {
    std::set<std::string> names;
    std::smatch match;
    for (const std::string& line : lines)
        if (std::regex_search(line, match, listing)) names.insert(match[1]);
    return names;
}

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// README.md's settings table: "| `NAME` | `default`..." (an empty default reads "empty").
TEST(SettingsDocumented, ReadmeTable) {
    const auto lines = lines_of("README.md");
    EXPECT_EQ(listed_names(lines, std::regex("^\\| `(TARNY_[A-Z_]+)` \\|")), table_names());
    for (const SettingRow& row : settings_table()) {
        const std::string start = "| `" + std::string(row.name) + "` | ";
        const std::string expected = row.default_value.empty()
                                         ? std::string("empty")
                                         : "`" + std::string(row.default_value) + "`";
        const bool found = std::ranges::any_of(
            lines, [&](const std::string& line) { return line.starts_with(start + expected); });
        EXPECT_TRUE(found) << "README.md: no row \"" << start << expected << "...\"";
    }
}

// The manual page: ".B NAME", then a paragraph that gives the default.
TEST(SettingsDocumented, ManualPage) {
    const auto lines = lines_of("packaging/tarny-server.1");
    EXPECT_EQ(listed_names(lines, std::regex("^\\.B (TARNY_[A-Z_]+)$")), table_names());
    for (const SettingRow& row : settings_table()) {
        SCOPED_TRACE(row.name);
        auto at = std::ranges::find(lines, ".B " + std::string(row.name));
        if (at == lines.end()) continue;  // reported above
        std::string paragraph;
        for (++at; at != lines.end() && !at->starts_with(".TP") && !at->starts_with(".SH"); ++at)
            paragraph += *at + "\n";
        EXPECT_TRUE(contains(paragraph, "default")) << paragraph;
        if (!row.default_value.empty()) {
            EXPECT_TRUE(contains(paragraph, row.default_value)) << paragraph;
        }
    }
}

// /etc/default/tarny-server: "#NAME=default", or "NAME=value" where the package chooses a value
// of its own, with the built-in default named in the comment above it.
TEST(SettingsDocumented, DebianSettingsFile) {
    const auto lines = lines_of("packaging/tarny-server.default");
    EXPECT_EQ(listed_names(lines, std::regex("^#?(TARNY_[A-Z_]+)=")), table_names());
    for (const SettingRow& row : settings_table()) {
        SCOPED_TRACE(row.name);
        const std::string assignment = std::string(row.name) + "=";
        auto at = std::ranges::find_if(lines, [&](const std::string& line) {
            return line.starts_with(assignment) || line.starts_with("#" + assignment);
        });
        if (at == lines.end()) continue;  // reported above
        if (at->starts_with("#")) {
            EXPECT_EQ(*at, "#" + assignment + std::string(row.default_value));
            continue;
        }
        std::string comment;
        for (auto above = at; above != lines.begin() && (above - 1)->starts_with("#"); --above)
            comment += *(above - 1) + "\n";
        EXPECT_TRUE(contains(comment, row.default_value)) << comment;
    }
}

// The Containerfile's list: "#   NAME   what it does (default...)", continued on lines
// indented further.
TEST(SettingsDocumented, Containerfile) {
    const auto lines = lines_of("Containerfile");
    EXPECT_EQ(listed_names(lines, std::regex("^#   (TARNY_[A-Z_]+) ")), table_names());
    for (const SettingRow& row : settings_table()) {
        SCOPED_TRACE(row.name);
        auto at = std::ranges::find_if(lines, [&](const std::string& line) {
            return line.starts_with("#   " + std::string(row.name) + " ");
        });
        if (at == lines.end()) continue;  // reported above
        std::string entry = *at;
        for (++at; at != lines.end() && at->starts_with("#        "); ++at)
            entry += " " + *at;
        const std::string shown = row.default_value.empty() ? std::string("(empty")
                                                            : "(" + std::string(row.default_value);
        EXPECT_TRUE(contains(entry, shown)) << entry;
    }
}

}  // namespace
}  // namespace tarny::test
