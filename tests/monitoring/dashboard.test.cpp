// The Grafana dashboard of monitoring/: it imports into any Grafana with a Prometheus data
// source, and each query reads the instances chosen on it and nothing else. Each check lists
// its problems, naming the panel; the checks also run on broken copies of the dashboard, so
// that each is known to catch what it is there for.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarny::test {
namespace {

namespace json = boost::json;
using Problems = std::vector<std::string>;

// TARNY_SOURCE_DIR has to be a string literal, because it is joined to the path by literal
// concatenation.
const std::string kDashboardPath = TARNY_SOURCE_DIR "/monitoring/tarny-server.dashboard.json";
// Both filters are looked up as plain text, so spelling and spacing count: instance =~
// "$instance", with spaces, would be reported as missing although Prometheus reads it the same
// way.
const std::string kInstanceFilter = R"(instance=~"$instance")";
const std::string kJobFilter = R"(job="tarny-server")";

// Throws when the file cannot be opened, so a wrong path ends the test with the path in its
// message instead of a parse error on empty text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Throws on malformed JSON, so the tests that call it go no further without a parsed dashboard.
json::value load_dashboard() {
    boost::system::error_code error;
    json::value dashboard = json::parse(read_text(kDashboardPath), error);
    if (error) throw std::runtime_error(kDashboardPath + ": " + error.message());
    return dashboard;
}

// The member, or nullptr when `holder` is no object or lacks it.
const json::value* member(const json::value* holder, std::string_view key) {
    // Accepting nullptr lets calls be nested: member(member(d, "templating"), "list") is nullptr
    // as soon as one step is missing, and callers test only the final result.
    if (holder == nullptr || !holder->is_object()) return nullptr;
    return holder->as_object().if_contains(key);
}

// A missing member, a member of another type and an empty string all give "", so comparing with a
// non-empty expected text fails in all three cases.
std::string text_of(const json::value* value) {
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "";
}

// For messages only. Strings keep their JSON quotes, so "3" and 3 look different in a report.
std::string shown(const json::value* value) {
    return value == nullptr ? "(none)" : json::serialize(*value);
}

// Every panel, rows' nested panels included, in order.
template <typename Value, typename Visit>
void for_each_panel(Value& holder, const Visit& visit) {
    // Value is deduced as const or non-const, and the panels passed to visit follow it.
    auto* object = holder.if_object();
    if (object == nullptr) return;
    auto found = object->find("panels");
    // This is also where the recursion ends: an ordinary panel has no "panels" of its own.
    if (found == object->end() || !found->value().is_array()) return;
    for (auto& panel : found->value().as_array()) {
        if (!panel.is_object()) continue;
        visit(panel.as_object());
        // Descending after the visit puts a row before its contents: panels A, row(B, C), D are
        // visited as A, row, B, C, D.
        for_each_panel(panel, visit);
    }
}

// Built from the id and title as they are at the time of the call, for example: panel 7
// "Connections". Code that changes an id must therefore call this after the change to get the text
// that a check will report.
std::string describe(const json::object& panel) {
    const json::value* id = panel.if_contains("id");
    return "panel " + (id == nullptr ? std::string("(no id)") : json::serialize(*id)) + " \"" +
           text_of(panel.if_contains("title")) + "\"";
}

// Rows only group other panels, so the checks for units and expressions pass over them.
bool is_row(const json::object& panel) {
    return text_of(panel.if_contains("type")) == "row";
}

// The panel's targets, or nullptr when it has none.
const json::array* targets_of(const json::object& panel) {
    // An empty array is returned as an array, not as nullptr; for_each_expression tests for both,
    // while datasources skips a panel only on nullptr.
    const json::value* targets = panel.if_contains("targets");
    return targets != nullptr && targets->is_array() ? &targets->as_array() : nullptr;
}

// Starts with the panel's own description, so a search for the panel also finds problems reported
// for one of its targets.
std::string describe(const json::object& panel, const json::value& target) {
    return describe(panel) + " target " + text_of(member(&target, "refId"));
}

Problems unique_ids(const json::value& dashboard) {
    Problems problems;
    std::map<std::int64_t, std::string> seen;
    for_each_panel(dashboard, [&](const json::object& panel) {
        const json::value* id = panel.if_contains("id");
        // Only a JSON integer counts: 3.0 is parsed as a double and "3" as a string, and both are
        // reported.
        if (id == nullptr || !id->is_int64()) {
            problems.push_back(describe(panel) + ": no integer id");
            return;
        }
        // emplace leaves an existing entry alone, so the later panel is reported against the first
        // holder of the id. Three panels sharing one id give two problems, both naming the first.
        const auto [first, inserted] = seen.emplace(id->as_int64(), describe(panel));
        if (!inserted) problems.push_back(describe(panel) + ": id also used by " + first->second);
    });
    return problems;
}

Problems grid_positions(const json::value& dashboard) {
    Problems problems;
    for_each_panel(dashboard, [&](const json::object& panel) {
        const json::value* grid = panel.if_contains("gridPos");
        std::map<std::string, std::int64_t> at;
        // Only integer members are stored, so a size of 4 below means that all four are present
        // and are integers. A missing gridPos leaves the map empty.
        for (const char* key : {"h", "w", "x", "y"}) {
            const json::value* value = member(grid, key);
            if (value != nullptr && value->is_int64()) at[key] = value->as_int64();
        }
        // The size is tested first because operator[] would otherwise insert zeros for absent
        // keys. Grafana's grid has 24 columns: x 12 with w 12 ends at 24 and fits, x 20 with w 12
        // ends at 32 and is reported.
        if (at.size() != 4 || at["w"] < 1 || at["h"] < 1 || at["x"] < 0 || at["y"] < 0 ||
            at["x"] + at["w"] > 24) {
            problems.push_back(describe(panel) + ": gridPos " + shown(grid));
        }
    });
    return problems;
}

Problems units(const json::value& dashboard) {
    Problems problems;
    for_each_panel(dashboard, [&](const json::object& panel) {
        if (is_row(panel)) return;
        const json::value* defaults = member(panel.if_contains("fieldConfig"), "defaults");
        // An empty unit is reported like a missing one, and so is a panel without fieldConfig or
        // defaults.
        if (text_of(member(defaults, "unit")).empty()) {
            problems.push_back(describe(panel) + ": no unit");
        }
    });
    return problems;
}

// The dashboard's own data-source variable, so that one import serves any Grafana.
bool on_the_variable(const json::value* datasource) {
    // The uid must be spelt exactly ${datasource}; the form $datasource is not accepted. A data
    // source given as a plain string has no members and fails as well.
    return text_of(member(datasource, "type")) == "prometheus" &&
           text_of(member(datasource, "uid")) == "${datasource}";
}

Problems datasources(const json::value& dashboard) {
    Problems problems;
    for_each_panel(dashboard, [&](const json::object& panel) {
        const json::array* targets = targets_of(panel);
        // Rows and other panels without queries need no data source. Where there are targets, the
        // panel and each target are checked separately, since a target carries its own data
        // source.
        if (targets == nullptr) return;
        const json::value* datasource = panel.if_contains("datasource");
        if (!on_the_variable(datasource)) {
            problems.push_back(describe(panel) + ": data source " + shown(datasource));
        }
        for (const json::value& target : *targets) {
            const json::value* of_target = member(&target, "datasource");
            if (!on_the_variable(of_target)) {
                problems.push_back(describe(panel, target) + ": data source " + shown(of_target));
            }
        }
    });
    return problems;
}

// One single entry must match all the fields; two entries that match half each do not count.
// Fields of the entry that are not asked for are ignored.
bool has_entry(const json::value* list, const std::map<std::string, std::string>& fields) {
    if (list == nullptr || !list->is_array()) return false;
    return std::ranges::any_of(list->as_array(), [&](const json::value& entry) {
        return std::ranges::all_of(fields, [&](const auto& field) {
            return text_of(member(&entry, field.first)) == field.second;
        });
    });
}

Problems import_inputs(const json::value& dashboard) {
    Problems problems;
    // On import Grafana asks for a data source for such an input and puts the answer wherever
    // ${DS_PROMETHEUS} stands.
    const json::value* inputs = member(&dashboard, "__inputs");
    if (!has_entry(
            inputs,
            {{"name", "DS_PROMETHEUS"}, {"type", "datasource"}, {"pluginId", "prometheus"}})) {
        problems.push_back("__inputs has no Prometheus input DS_PROMETHEUS: " + shown(inputs));
    }
    const json::value* requires_list = member(&dashboard, "__requires");
    if (!has_entry(requires_list, {{"type", "datasource"}, {"id", "prometheus"}})) {
        problems.push_back("__requires lacks the Prometheus data source: " + shown(requires_list));
    }
    return problems;
}

// The result points into the dashboard and is valid only as long as that is. A missing variable
// gives nullptr, which member passes on, so it is reported as (none).
const json::value* variable(const json::value& dashboard, std::string_view name) {
    const json::value* list = member(member(&dashboard, "templating"), "list");
    if (list == nullptr || !list->is_array()) return nullptr;
    for (const json::value& entry : list->as_array()) {
        if (text_of(member(&entry, "name")) == name) return &entry;
    }
    return nullptr;
}

Problems variables(const json::value& dashboard) {
    Problems problems;
    // The chain that ties the panels to the import: the answer for DS_PROMETHEUS becomes this
    // variable's current value, and panels and targets refer to the variable as ${datasource}.
    const json::value* datasource = variable(dashboard, "datasource");
    if (text_of(member(datasource, "type")) != "datasource" ||
        text_of(member(datasource, "query")) != "prometheus" ||
        text_of(member(member(datasource, "current"), "value")) != "${DS_PROMETHEUS}") {
        problems.push_back(
            "variable datasource is not a Prometheus data source set from DS_PROMETHEUS: " +
            shown(datasource));
    }
    const json::value* instance = variable(dashboard, "instance");
    // Grafana writes a Prometheus variable's query as text or as {"query": text, ...}.
    const json::value* query = member(instance, "query");
    const std::string query_text =
        query != nullptr && query->is_object() ? text_of(member(query, "query")) : text_of(query);
    // The query is searched rather than compared, so text around label_values(...) is allowed. The
    // variable must itself use ${datasource}, or it would list the instances of another
    // Prometheus.
    if (text_of(member(instance, "type")) != "query" ||
        !on_the_variable(member(instance, "datasource")) ||
        query_text.find("label_values(tarny_build_info, instance)") == std::string::npos) {
        problems.push_back(
            "variable instance does not list tarny_build_info's instances on ${datasource}: " +
            shown(instance));
    }
    return problems;
}

// Each target's expression, with what describes it.
void for_each_expression(
    const json::value& dashboard,
    const std::function<void(const std::string& where, const std::string& expr)>& visit,
    Problems& problems) {
    // Missing queries and empty expressions go straight into the caller's problems, so both checks
    // built on this function report them. Without that, a panel with nothing to visit would pass.
    for_each_panel(dashboard, [&](const json::object& panel) {
        if (is_row(panel)) return;
        const json::array* targets = targets_of(panel);
        if (targets == nullptr || targets->empty()) {
            problems.push_back(describe(panel) + ": no queries");
            return;
        }
        for (const json::value& target : *targets) {
            const std::string expr = text_of(member(&target, "expr"));
            if (expr.empty()) {
                problems.push_back(describe(panel, target) + ": no expr");
            } else {
                visit(describe(panel, target), expr);
            }
        }
    });
}

Problems instance_filters(const json::value& dashboard) {
    // A metric name of ours and the selector braces after it, if any.
    static const std::regex metric(R"(((?:tarny|process)_[A-Za-z0-9_:]*)(\{[^}]*\})?)");
    static const std::regex braces(R"(\{[^}]*\})");
    Problems problems;
    for_each_expression(
        dashboard,
        [&](const std::string& where, const std::string& expr) {
            // Needed for expressions in which the two loops below find nothing, such as a bare up:
            // no braces and no metric of ours.
            if (expr.find(kInstanceFilter) == std::string::npos) {
                problems.push_back(where + ": no " + kInstanceFilter + " in " + expr);
            }
            // One filtered selector satisfies the test above for the whole expression, so every
            // pair of braces is tested by itself. The pattern also matches the braces of
            // ${__range}, so variables in expressions have to be written as $__range.
            for (std::sregex_iterator it(expr.begin(), expr.end(), braces), end; it != end; ++it) {
                if (it->str().find(kInstanceFilter) == std::string::npos) {
                    problems.push_back(where + ": selector " + it->str() + " lacks " +
                                       kInstanceFilter);
                }
            }
            for (std::sregex_iterator it(expr.begin(), expr.end(), metric), end; it != end; ++it) {
                const std::string name = (*it)[1];
                const std::string selector = (*it)[2];
                if (selector.empty()) {
                    problems.push_back(where + ": " + name + " without a selector");
                } else if (name.starts_with("process_") &&
                           selector.find(kJobFilter) == std::string::npos) {
                    problems.push_back(where + ": " + name + " without " + kJobFilter);
                }
            }
        },
        problems);
    return problems;
}

Problems foreign_variables(const json::value& dashboard) {
    // Matches $name and ${name with the name in group 1, and the older [[name in group 2. For
    // ${window} the match is "${window" and the name "window"; the closing brace is not needed.
    static const std::regex reference(R"(\$\{?([A-Za-z0-9_]+)|\[\[([A-Za-z0-9_]+))");
    // Names are compared whole, so $instances is not taken for $instance. The names beginning with
    // two underscores are filled in by Grafana itself.
    static const std::set<std::string> allowed = {"instance", "__rate_interval", "__interval",
                                                  "__range"};
    Problems problems;
    for_each_expression(
        dashboard,
        [&](const std::string& where, const std::string& expr) {
            for (std::sregex_iterator it(expr.begin(), expr.end(), reference), end; it != end;
                 ++it) {
                // Just one of the two groups takes part in a match, depending on the syntax found.
                const std::string name = (*it)[1].matched ? (*it)[1] : (*it)[2];
                if (!allowed.contains(name)) {
                    problems.push_back(where + ": variable " + it->str() + " in " + expr);
                }
            }
        },
        problems);
    return problems;
}

struct Check {
    const char* name;
    Problems (*run)(const json::value&);
};

// A new check runs on the real dashboard only once it is listed here; its broken copies go into
// kBreakages, and nothing links the two lists.
const Check kChecks[] = {
    {"unique ids", unique_ids},
    {"grid positions", grid_positions},
    {"units", units},
    {"data sources", datasources},
    {"import inputs", import_inputs},
    {"variables", variables},
    {"instance filters", instance_filters},
    {"foreign variables", foreign_variables},
};

// No problems give "", so comparing with "" makes a failing test print the whole list.
std::string joined(const Problems& problems) {
    std::string text;
    for (const std::string& problem : problems)
        text += problem + "\n";
    return text;
}

TEST(Dashboard, IsValidJsonWithPanels) {
    boost::system::error_code error;
    const json::value dashboard = json::parse(read_text(kDashboardPath), error);
    ASSERT_FALSE(error) << kDashboardPath << ": " << error.message();
    int panels = 0;
    for_each_panel(dashboard, [&](const json::object&) { ++panels; });
    // for_each_panel returns quietly when there are no panels, and the checks that go through it
    // would then have nothing to report. Rows count towards the number.
    EXPECT_GT(panels, 10);
    const json::value* schema = member(&dashboard, "schemaVersion");
    ASSERT_TRUE(schema != nullptr && schema->is_int64()) << shown(schema);
    EXPECT_GE(schema->as_int64(), 36);  // the datasource objects of Grafana 9
}

TEST(Dashboard, PassesEveryCheck) {
    const json::value dashboard = load_dashboard();
    for (const Check& check : kChecks) {
        SCOPED_TRACE(check.name);
        EXPECT_EQ(joined(check.run(dashboard)), "");
    }
}

// Ways to break a copy of the dashboard. Each breaks one thing and returns the text that the
// check's report must hold: the broken panel's description, or what went missing.
json::object& nth_panel_with_targets(json::value& dashboard, std::size_t n, bool nested = false) {
    // Counts from 0 within one group only: panels directly in a row when nested is true, all
    // others when it is false. The pointers stay valid because the walk adds and removes nothing.
    std::vector<json::object*> found;
    std::function<void(json::value&, bool)> walk = [&](json::value& holder, bool in_row) {
        json::value* panels = holder.as_object().if_contains("panels");
        if (panels == nullptr) return;
        for (json::value& panel : panels->as_array()) {
            if (panel.as_object().contains("targets") && in_row == nested) {
                found.push_back(&panel.as_object());
            }
            walk(panel, is_row(panel.as_object()));
        }
    };
    walk(dashboard, false);
    // kBreakages asks for indices up to 5 outside rows and up to 1 inside them, so the dashboard
    // must keep at least six and two such panels.
    if (found.size() <= n) throw std::logic_error("the dashboard has too few such panels");
    return *found[n];
}

// at() throws when there is no target, so a breakage that cannot be applied fails the test instead
// of changing nothing.
json::object& first_target(json::object& panel) {
    return panel.at("targets").as_array().at(0).as_object();
}

// Replaces the expression of the first target only. With nested set, the panel lies inside a row,
// which also shows that the check reaches that far.
std::string set_expr(json::value& dashboard, bool nested, const std::string& expr) {
    json::object& panel = nth_panel_with_targets(dashboard, 0, nested);
    first_target(panel)["expr"] = expr;
    return describe(panel);
}

json::object& variable_of(json::value& dashboard, std::string_view name) {
    for (json::value& entry : dashboard.at("templating").at("list").as_array()) {
        if (entry.at("name").as_string() == name) return entry.as_object();
    }
    throw std::logic_error("no such variable");
}

struct Breakage {
    const char* name;
    Problems (*check)(const json::value&);
    std::function<std::string(json::value&)> apply;
};

// Each apply reads its description after the change, so that it matches what the check will see.
const std::vector<Breakage> kBreakages = {
    {"an id used twice, one of them inside a collapsed row", unique_ids,
     [](json::value& d) {
         json::object& nested = nth_panel_with_targets(d, 0, true);
         // Whichever panel comes first, the report names both, so the nested panel's description
         // is found in it.
         nested["id"] = nth_panel_with_targets(d, 1)["id"];
         return describe(nested);
     }},
    {"an id used twice at the top level", unique_ids,
     [](json::value& d) {
         json::object& second = nth_panel_with_targets(d, 1);
         second["id"] = nth_panel_with_targets(d, 0)["id"];
         return describe(second);
     }},
    {"a panel without an id", unique_ids,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 2);
         panel.erase("id");
         return describe(panel);
     }},
    {"a panel wider than the grid", grid_positions,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 0, true);
         // Leaves four columns, so this breaks the position only while the panel is at least five
         // wide.
         panel["gridPos"].as_object()["x"] = 20;
         return describe(panel);
     }},
    {"a panel without a unit", units,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 3);
         panel["fieldConfig"].as_object()["defaults"].as_object().erase("unit");
         return describe(panel);
     }},
    {"a target on a fixed data source", datasources,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 4);
         first_target(panel)["datasource"].as_object()["uid"] = "P1809F7CD0C75ACF3";
         return describe(panel);
     }},
    {"a target without a data source", datasources,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 1, true);
         first_target(panel).erase("datasource");
         return describe(panel);
     }},
    {"a panel on another kind of data source", datasources,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 5);
         panel["datasource"].as_object()["type"] = "loki";
         return describe(panel);
     }},
    {"no data-source input", import_inputs,
     [](json::value& d) {
         d.as_object()["__inputs"] = json::array{};
         return std::string("DS_PROMETHEUS");
     }},
    {"the input for another plugin", import_inputs,
     [](json::value& d) {
         // Name and type still match, so only the comparison of pluginId can catch this. The first
         // input has to be the Prometheus one for the change to matter.
         d.at("__inputs").as_array().at(0).as_object()["pluginId"] = "loki";
         return std::string("DS_PROMETHEUS");
     }},
    {"no Prometheus among the requirements", import_inputs,
     [](json::value& d) {
         d.as_object()["__requires"] = json::array{};
         return std::string("__requires");
     }},
    {"no instance variable", variables,
     [](json::value& d) {
         variable_of(d, "instance")["name"] = "host";
         return std::string("variable instance");
     }},
    {"the instance variable on another metric", variables,
     [](json::value& d) {
         variable_of(d, "instance")["query"] = "label_values(up, instance)";
         return std::string("variable instance");
     }},
    {"the datasource variable for Loki", variables,
     [](json::value& d) {
         variable_of(d, "datasource")["query"] = "loki";
         return std::string("variable datasource");
     }},
    {"the datasource variable not set from the input", variables,
     [](json::value& d) {
         variable_of(d, "datasource")["current"].as_object()["value"] = "Prometheus";
         return std::string("variable datasource");
     }},
    {"an expression on every instance", instance_filters,
     [](json::value& d) {
         return set_expr(
             d, true, R"(rate(process_cpu_seconds_total{job="tarny-server"}[$__rate_interval]))");
     }},
    {"one selector of two without the filter", instance_filters,
     [](json::value& d) {
         // The first selector carries the filter and satisfies the search of the whole expression;
         // only the test of each selector sees the second.
         return set_expr(d, false,
                         R"(tarny_connections_open{instance=~"$instance"} / )"
                         R"(tarny_connections_limit{instance=~".+"})");
     }},
    {"a metric without a selector", instance_filters,
     [](json::value& d) {
         // The second metric has no braces to examine, so only the loop over metric names catches
         // it.
         return set_expr(d, false,
                         R"(tarny_connections_open{instance=~"$instance"} / )"
                         R"(tarny_connections_limit)");
     }},
    {"a process metric without the job", instance_filters,
     [](json::value& d) {
         return set_expr(d, true, R"(process_open_fds{instance=~"$instance"})");
     }},
    {"a panel without queries", instance_filters,
     [](json::value& d) {
         json::object& panel = nth_panel_with_targets(d, 2);
         panel["targets"] = json::array{};
         return describe(panel);
     }},
    {"another variable", foreign_variables,
     [](json::value& d) {
         return set_expr(d, false,
                         R"(tarny_connected_browsers{instance=~"$instance", job="$job"})");
     }},
    {"another variable in braces", foreign_variables,
     [](json::value& d) {
         return set_expr(d, true,
                         R"(rate(process_cpu_seconds_total{job="tarny-server", )"
                         R"(instance=~"$instance"}[${window}]))");
     }},
    {"another variable in the old syntax", foreign_variables,
     [](json::value& d) {
         return set_expr(d, false,
                         R"(tarny_connected_browsers{instance=~"$instance", job="[[job]]"})");
     }},
};

TEST(Dashboard, EachCheckCatchesWhatItIsFor) {
    const json::value dashboard = load_dashboard();
    for (const Breakage& breakage : kBreakages) {
        SCOPED_TRACE(breakage.name);
        // A fresh copy for each breakage keeps them from adding up.
        json::value broken = dashboard;
        const std::string expected = breakage.apply(broken);
        const Problems problems = breakage.check(broken);
        // One match is enough, since a single breakage can cause several problems: an expression
        // whose only selector lacks the instance filter is reported once as a whole and once for
        // that selector.
        EXPECT_TRUE(std::ranges::any_of(problems,
                                        [&](const std::string& problem) {
                                            return problem.find(expected) != std::string::npos;
                                        }))
            << "expected a problem naming " << expected << ", got:\n"
            << joined(problems);
    }
}

}  // namespace
}  // namespace tarny::test
