// The configuration file: the data method, the upstream address and the weather points.
#pragma once

#include "store/start_up_values.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarny {

struct Config {
    std::string external_data_method;
    std::string external_data_url;
    std::vector<weather_point> weather_points;
};

struct ConfigResult {
    Config config;
    std::string error;  // the fatal message; empty when the file was valid
    bool ok() const { return error.empty(); }
};

// Validates the file's content, printing the start-up lines through `print` as each part is
// accepted (so the lines of the points before a bad one are printed before the error).
ConfigResult parse_config(std::string_view content, const std::function<void(std::string)>& print);

// Reads the whole file; on failure the message names the operation, the path and the reason.
std::optional<std::string> read_whole_file(const std::string& path, std::string& error);

}  // namespace tarny
