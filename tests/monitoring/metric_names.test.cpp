// Every metric that the alert rules and the dashboard name is one the server exposes: a name
// misspelt there would leave an alert silent or a panel empty without any other sign.
#include "status/exposition.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tarny::test {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The families of a /metrics text in which every optional figure is present, and for each
// histogram the names of its series.
std::set<std::string> exposed_names() {
    MetricsValues values;
    values.clock_margin = ClockMargin{0.01, std::chrono::system_clock::now()};
    values.process = {1, 1, 1, 1, 1};
    const std::string text = metrics_text(values);
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hash, keyword, name, type;
        if (!(words >> hash >> keyword >> name >> type) || keyword != "TYPE") continue;
        names.insert(name);
        if (type == "histogram") {
            for (const char* suffix : {"_bucket", "_sum", "_count"})
                names.insert(name + suffix);
        }
    }
    return names;
}

TEST(MonitoringFiles, NameOnlyMetricsTheServerExposes) {
    const std::set<std::string> exposed = exposed_names();
    ASSERT_TRUE(exposed.contains("tarny_connected_browsers"));
    const std::regex metric(R"(\b(tarny|process)_[a-z_]+)");
    for (const char* file : {"tarny-server.rules.yml", "tarny-server.dashboard.json"}) {
        const std::string text = read_text(TARNY_SOURCE_DIR "/monitoring/" + std::string(file));
        ASSERT_FALSE(text.empty()) << file;
        std::set<std::string> named;
        for (std::sregex_iterator it(text.begin(), text.end(), metric), end; it != end; ++it)
            named.insert(it->str());
        EXPECT_GE(named.size(), 5u) << file;
        for (const std::string& name : named)
            EXPECT_TRUE(exposed.contains(name)) << file << " names " << name;
    }
}

}  // namespace
}  // namespace tarny::test
