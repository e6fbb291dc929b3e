/*
 * Runs the direct and indirect weather collection against fake HTTP servers and checks the global
 * weather store, the log output, the run counters and the source states. A test points settings or
 * external_data_url at a fake, fills global_weather_points, calls the collector and reads the
 * store back under its lock. A direct run asks one source per point; an indirect run takes the
 * texts of the configured points from a single snapshot of another instance. The configuration and
 * the store are globals of the process, so the fixture resets and restores them around each test.
 */
#include "collect/weather.h"

#include "collect/workers.h"
#include "core/log.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/fake_http_server.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <stop_token>
#include <thread>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact method name "tarny" sends the point to the sensor service, with tpid as the last part
// of the path. The position plays no part in that request.
weather_point sensor_point(std::string slug, std::optional<std::string> tpid) {
    weather_point p;
    p.slug = std::move(slug);
    p.method = "tarny";
    p.position.lat = "52.0";
    p.position.lon = "5.0";
    p.tpid = std::move(tpid);
    return p;
}

// Coordinates are strings so that they reach the request exactly as configured: "52.10" and
// "5.180" keep their final zeros.
weather_point forecast_point(std::string slug, std::string method, std::string lat,
                             std::string lon) {
    weather_point p;
    p.slug = std::move(slug);
    p.method = std::move(method);
    p.position.lat = std::move(lat);
    p.position.lon = std::move(lon);
    return p;
}

// The tests compare this target character for character, so the order of the parameters and the
// unescaped slash in the time zone are part of what a run must send.
std::string forecast_target(const std::string& lat, const std::string& lon) {
    return "/v1/forecast?latitude=" + lat + "&longitude=" + lon +
           "&current=temperature_2m,relative_humidity_2m,surface_pressure,dew_point_2m"
           "&timezone=Europe/Berlin";
}

// The copy is made under one shared lock, so its entries belong to the same moment and can be
// compared afterwards without holding up a writer.
std::map<std::string, WeatherText> store_copy() {
    std::shared_lock lock(mutex_global_weather);
    return global_weather;
}

// nullopt means that the slug has no entry, which is different from an entry with an empty text.
// The text is copied before the lock is released.
std::optional<std::string> stored(const std::string& slug) {
    std::shared_lock lock(mutex_global_weather);
    auto it = global_weather.find(slug);
    if (it == global_weather.end()) return std::nullopt;
    return it->second.text;
}

std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The saved members are initialised when the fixture is constructed, before SetUp and the test
// body, so they hold the configuration as it was before the test changed it. TearDown puts it back
// and resets the stores, because later tests in the same process use the same globals.
class WeatherCollection : public ::testing::Test {
  protected:
    void SetUp() override { reset_stores(); }
    void TearDown() override {
        settings = saved_settings_;
        global_weather_points = saved_points_;
        external_data_url = saved_url_;
        reset_stores();
    }

    // An old text in the store lets a test tell a skipped write from a new one. Storing also notes
    // the time, which the test of failed indirect points relies on.
    void seed(const std::string& slug, const std::string& text) {
        f_store_weather(slug, make_weather_text(text));
    }

  private:
    Settings saved_settings_ = settings;
    std::vector<weather_point> saved_points_ = global_weather_points;
    std::string saved_url_ = external_data_url;
};

// ---- direct runs ----

TEST_F(WeatherCollection, DirectRunAsksEachPointsSourceInConfigurationOrder) {
    // Both fakes append to one list, which is what shows the order across the two services, so
    // their handlers take this lock.
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // across both services, in arrival order
    // The service name is captured by value because the returned handler outlives this call.
    // Answering with service and target makes each stored text prove which request filled the
    // slug.
    auto echo = [&](std::string service) {
        return [&, service](const FakeRequest& r) {
            std::lock_guard lock(seen_mutex);
            seen.push_back(service + r.target);
            return FakeResponse(200, service + r.target);
        };
    };
    FakeHttpServer sensors(echo("sensors"));
    FakeHttpServer meteo(echo("meteo"));
    settings.sensor_service_base_url = sensors.url();
    settings.open_meteo_base_url = meteo.url();
    // The method is compared with its case: "Tarny" and "anything" both go to the forecast
    // service. The attic point has no tpid and is asked all the same, with nothing between the
    // last slash and the question mark.
    global_weather_points = {
        sensor_point("living", "TP-01"),
        forecast_point("outdoor", "Tarny", "52.10", "5.180"),
        sensor_point("attic", std::nullopt),
        forecast_point("beach", "open_meteo_com", "-33.9", "151.2"),
        forecast_point("garden", "anything", "1", "2"),
    };

    testing::internal::CaptureStdout();
    fa_http_get_weather_direct();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string living = "/api/sensor_data/TP-01?sql_query=1";
    const std::string attic = "/api/sensor_data/?sql_query=1";
    EXPECT_THAT(seen, ElementsAre("sensors" + living, "meteo" + forecast_target("52.10", "5.180"),
                                  "sensors" + attic, "meteo" + forecast_target("-33.9", "151.2"),
                                  "meteo" + forecast_target("1", "2")));
    // Only the forecast branch logs its address.
    EXPECT_EQ(out, "# fa_http_get_weather_direct() requestURL = " + meteo.url() +
                       forecast_target("52.10", "5.180") +
                       " \n"
                       "# fa_http_get_weather_direct() requestURL = " +
                       meteo.url() + forecast_target("-33.9", "151.2") +
                       " \n"
                       "# fa_http_get_weather_direct() requestURL = " +
                       meteo.url() + forecast_target("1", "2") + " \n");
    EXPECT_EQ(stored("living"), "sensors" + living);
    EXPECT_EQ(stored("attic"), "sensors" + attic);
    EXPECT_EQ(stored("outdoor"), "meteo" + forecast_target("52.10", "5.180"));
    EXPECT_EQ(stored("beach"), "meteo" + forecast_target("-33.9", "151.2"));
    EXPECT_EQ(stored("garden"), "meteo" + forecast_target("1", "2"));
    // No configured point has the slug key, so this entry was there before the run and must
    // survive it.
    EXPECT_EQ(stored("key"), "value");
}

TEST_F(WeatherCollection, DirectRunStoresAnyCompleteBodyAndSkipsFailedReads) {
    // The explicit length keeps the zero bytes, at the first of which a plain literal would be
    // cut. The gzip row expects the unpacked text in the store, not these bytes.
    const std::string gzipped(
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x49\xcd\x2d\x48\x2d\x4a\x2c\x29\x2d"
        "\x4a\x8d\x37\xca\x55\xb2\x32\x32\xd4\x33\xad\x05\x00\x9e\x6f\x6c\x45\x17\x00\x00\x00",
        43);
    // Ten bytes that look like JSON but hold two bytes that are not valid UTF-8, then a zero byte
    // and four letters: 15 in all. The whole text must be stored, including what follows the zero,
    // and must not be marked as JSON.
    const std::string binary("{\"t\":\"\xff\xfe\"}\0tail", 15);
    FakeHttpServer sensors([&](const FakeRequest& r) {
        // The prefix /api/sensor_data/ is 17 characters long, so this takes what stands between it
        // and the question mark. For /api/sensor_data/json?sql_query=1 the mark is at 21, and the
        // 4 characters from 17 on are "json".
        const std::string tpid = r.target.substr(17, r.target.find('?') - 17);
        if (tpid == "json") return FakeResponse(200, R"({"temp":21.5,"humi":40})");
        if (tpid == "error-500") return FakeResponse(500, R"({"error":"database down"})");
        if (tpid == "empty") return FakeResponse(200, "");
        if (tpid == "html") {
            return FakeResponse(502, "<html><body>Bad Gateway</body></html>")
                .header("Content-Type", "text/html");
        }
        if (tpid == "binary") return FakeResponse(200, binary);
        if (tpid == "gzip") return FakeResponse(200, gzipped).header("Content-Encoding", "gzip");
        if (tpid == "moved") {
            // The run has to follow the redirect: the row for this point expects the text of the
            // json source.
            return FakeResponse(301).header("Location", "/api/sensor_data/json?sql_query=1");
        }
        if (tpid == "five-mib-unsized") {
            // 5u << 20 is 5,242,880 bytes, more than a run accepts. This answer ends by closing
            // the connection and the next one in the usual way, so the limit has to hold in both
            // cases.
            return FakeResponse(200, std::string(5u << 20, ' ')).close_delimited();
        }
        if (tpid == "five-mib") return FakeResponse(200, std::string(5u << 20, ' '));
        if (tpid == "reset") return FakeResponse(200, std::string(1000, 'r')).reset_after(10);
        // The answer redirects to the address just asked, so following it has to end at some point
        // and counts as a failed read.
        if (tpid == "loop") return FakeResponse(302).header("Location", r.target);
        return FakeResponse(404, "unexpected");
    });
    settings.sensor_service_base_url = sensors.url();

    // The flag is compared only where a new text is expected; rows that keep the old text leave it
    // at its default.
    struct Case {
        std::string tpid;
        std::optional<std::string> expected;  // nullopt: the old text stays
        bool is_json_value = false;
    };
    const Case cases[] = {
        {"json", R"({"temp":21.5,"humi":40})", true},
        {"error-500", R"({"error":"database down"})", true},
        {"empty", "", false},
        {"html", "<html><body>Bad Gateway</body></html>", false},
        {"binary", binary, false},
        {"gzip", "{\"temperature_2m\":21.5}", true},
        {"moved", R"({"temp":21.5,"humi":40})", true},
        {"five-mib", std::nullopt},
        {"five-mib-unsized", std::nullopt},
        {"reset", std::nullopt},
        {"loop", std::nullopt},
    };
    global_weather_points.clear();
    // The tpid serves as the slug too, so each case finds its own text in the store.
    for (const Case& c : cases) {
        global_weather_points.push_back(sensor_point(c.tpid, c.tpid));
        seed(c.tpid, "old " + c.tpid);
    }
    // There is no earlier text here, so a failed first read must leave no entry at all, not an
    // empty one.
    global_weather_points.push_back(sensor_point("never-stored", "five-mib"));

    testing::internal::CaptureStdout();
    fa_http_get_weather_direct();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto store = store_copy();
    for (const Case& c : cases) {
        ASSERT_TRUE(store.contains(c.tpid)) << c.tpid;
        const WeatherText& text = store.at(c.tpid);
        if (c.expected) {
            EXPECT_TRUE(text.text == *c.expected) << c.tpid;
            EXPECT_EQ(text.is_json_value, c.is_json_value) << c.tpid;
        } else {
            EXPECT_EQ(text.text, "old " + c.tpid) << c.tpid;
        }
    }
    EXPECT_FALSE(store.contains("never-stored"));
}

TEST_F(WeatherCollection, DirectRunGivesEachSilentSourceThreeSecondsThenMovesOn) {
    FakeHttpServer sensors([](const FakeRequest& r) {
        if (r.target.starts_with("/api/sensor_data/silent")) return FakeResponse(200).delayed(20s);
        // 200 bytes at one per 100 ms would take about 20 s, yet the connection is not silent for
        // long. A limit on idle time would not end this read; the limit has to cover the whole
        // exchange.
        if (r.target.starts_with("/api/sensor_data/dripping")) {
            return FakeResponse(200, std::string(200, 'd')).dripped(1, 100ms);
        }
        return FakeResponse(200, R"({"temp":19})");
    });
    settings.sensor_service_base_url = sensors.url();
    global_weather_points = {sensor_point("silent", "silent"), sensor_point("dripping", "dripping"),
                             sensor_point("fine", "fine")};
    seed("silent", "old silent");
    seed("dripping", "old dripping");

    const auto start = std::chrono::steady_clock::now();
    fa_http_get_weather_direct();
    const auto took = elapsed_since(start);

    EXPECT_GE(took, 5900ms);  // two points of 3 s each, one after another
    EXPECT_LT(took, 9000ms);
    EXPECT_EQ(stored("silent"), "old silent");
    EXPECT_EQ(stored("dripping"), "old dripping");
    EXPECT_EQ(stored("fine"), R"({"temp":19})");
}

TEST_F(WeatherCollection, ShutdownEndsRunsPromptlyAndWithoutATrace) {
    FakeHttpServer silent([](const FakeRequest&) { return FakeResponse(200, "{}").delayed(20s); });
    settings.sensor_service_base_url = silent.url();
    global_weather_points = {sensor_point("a", "a"), sensor_point("b", "b"),
                             sensor_point("c", "c")};
    external_data_url = silent.url() + "/api/data";

    start_workers();
    start_background(fa_http_get_weather_direct);
    start_background(fa_http_get_weather_indirect);
    // Each of the two runs is held at its first request by the 20 s delay, so two requests mean
    // that both are in the middle of a read when the stop comes. Without the wait the stop could
    // arrive before they had asked anything.
    ASSERT_TRUE(silent.wait_for_requests(2));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    stop_workers();  // returns once both runs have ended
    // Far less than the 3 s a silent source is given, so the stop itself must break off the read.
    EXPECT_LT(elapsed_since(start), 500ms);
    // Runs that start once shutdown has begun ask nothing.
    std::stop_source shutdown;
    shutdown.request_stop();
    fa_http_get_weather_direct(shutdown.get_token());
    fa_http_get_weather_indirect(shutdown.get_token());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(silent.targets().size(), 2u);  // the points after the first were not asked
    EXPECT_EQ(stored("a"), std::nullopt);
    start_workers();  // later runs in this process may collect again
}

// ---- indirect runs ----

class IndirectCollection : public WeatherCollection {
  protected:
    // The base SetUp has to come first, since it resets the stores that are seeded here. The
    // handler returns whatever response_ holds when the request arrives, so a test can change the
    // answer between runs by calling serve.
    void SetUp() override {
        WeatherCollection::SetUp();
        global_weather_points = {sensor_point("a", "1"), sensor_point("b", "2"),
                                 sensor_point("c", "3"), sensor_point("d", "4")};
        for (const char* slug : {"a", "b", "c", "d"})
            seed(slug, std::string("old ") + slug);
        upstream_.set_handler([this](const FakeRequest&) {
            std::lock_guard lock(mutex_);
            return response_;
        });
        external_data_url = upstream_.url() + "/api/data";
    }

    void serve(FakeResponse response) {
        std::lock_guard lock(mutex_);
        response_ = std::move(response);
    }
    // The argument is inserted as raw JSON between other members, so the collector has to pick out
    // the weather member by name.
    void serve_weather(const std::string& weather_json) {
        serve(FakeResponse(200, R"({"accuracy":"3","buienradar":"data:image/png;base64,x",)"
                                R"("external_data_method":"direct","weather":)" +
                                    weather_json + "}"));
    }

    // Runs once; the texts of a..d afterwards, and what was logged.
    std::vector<std::string> run_and_read(std::string* out = nullptr, std::string* err = nullptr) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fa_http_get_weather_indirect();
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out != nullptr) *out = o;
        if (err != nullptr) *err = e;
        std::vector<std::string> texts;
        // A slug without an entry reads as "-", so the list keeps four items and a lost entry
        // shows up as a mismatch.
        for (const char* slug : {"a", "b", "c", "d"})
            texts.push_back(stored(slug).value_or("-"));
        return texts;
    }

    FakeHttpServer upstream_;

  private:
    std::mutex mutex_;
    FakeResponse response_{404};
};

TEST_F(IndirectCollection, CopiesTheConfiguredSlugsTextsDecoded) {
    serve_weather(R"({"key":"upstream","a":"{\"temp\":1.5,\"time\":1700000000}",)"
                  R"("b":"quote \" backslash \\ slash \/ tab \t e\u0301 \u00e9 \ud83d\ude00",)"
                  R"("c":"","d":"<html>","extra":"not configured"})");
    std::string out, err;
    EXPECT_THAT(
        run_and_read(&out, &err),
        ElementsAre("{\"temp\":1.5,\"time\":1700000000}",
                    "quote \" backslash \\ slash / tab \t e\xcc\x81 \xc3\xa9 \xf0\x9f\x98\x80", "",
                    "<html>"));
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    const auto store = store_copy();
    EXPECT_EQ(store.at("key").text, "value");  // the upstream's own entry is never copied
    EXPECT_FALSE(store.contains("extra"));
    // The flag describes the decoded text: a holds a JSON object inside its string, d holds
    // "<html>".
    EXPECT_TRUE(store.at("a").is_json_value);
    EXPECT_FALSE(store.at("d").is_json_value);
    EXPECT_THAT(upstream_.targets(), ElementsAre("/api/data"));
}

TEST_F(IndirectCollection, ErrorStatusesOfTheUpstreamAreReadLikeAnyOther) {
    serve(FakeResponse(503, R"({"weather":{"a":"A","b":"B","c":"C","d":"D"}})"));
    EXPECT_THAT(run_and_read(), ElementsAre("A", "B", "C", "D"));
}

TEST_F(IndirectCollection, CopyStopsAtTheFirstSlugThatIsMissingOrNoString) {
    struct Case {
        std::string name;
        std::string weather;
        std::vector<std::string> expected;
    };
    // Slugs are copied in configuration order, whatever the order in the snapshot. With c missing,
    // a and b are already written and stay, while d keeps its old text although the snapshot has
    // one for it.
    const Case cases[] = {
        {"third slug missing", R"({"a":"A","b":"B","d":"D"})", {"A", "B", "old c", "old d"}},
        {"second slug a number",
         R"({"a":"A","b":12,"c":"C","d":"D"})",
         {"A", "old b", "old c", "old d"}},
        {"first slug null",
         R"({"a":null,"b":"B","c":"C","d":"D"})",
         {"old a", "old b", "old c", "old d"}},
        {"third slug an object",
         R"({"a":"A","b":"B","c":{"temp":1},"d":"D"})",
         {"A", "B", "old c", "old d"}},
        {"last slug an array", R"({"a":"A","b":"B","c":"C","d":["D"]})", {"A", "B", "C", "old d"}},
        {"fourth slug false", R"({"a":"A","b":"B","c":"C","d":false})", {"A", "B", "C", "old d"}},
        {"an instance that collected nothing yet",
         R"({"key":"value"})",
         {"old a", "old b", "old c", "old d"}},
    };
    for (const Case& c : cases) {
        // Earlier cases have overwritten some texts, so every case starts again from four old
        // ones.
        reset_stores();
        for (const char* slug : {"a", "b", "c", "d"})
            seed(slug, std::string("old ") + slug);
        serve_weather(c.weather);
        std::string out, err;
        EXPECT_EQ(run_and_read(&out, &err), c.expected) << c.name;
        EXPECT_EQ(out + err, "") << c.name;
        // Every way out of the copy released the lock.
        ASSERT_TRUE(mutex_global_weather.try_lock()) << c.name;
        // The successful try_lock holds the lock, and the next case reads the store under it, so
        // it has to be given back here.
        mutex_global_weather.unlock();
    }
}

TEST_F(IndirectCollection, SnapshotsWithoutAWeatherObjectChangeNothingSilently) {
    std::string closed_url;
    {
        // The fake is gone at the end of this block and just its address is kept, so nothing
        // listens there and the connection is refused.
        FakeHttpServer gone;
        closed_url = gone.url() + "/api/data";
    }
    struct Case {
        std::string name;
        FakeResponse response;
        std::string url;  // empty: the upstream fake
    };
    // The oversized and the reset answer both carry a text for a, so a body accepted by mistake
    // would show in the store. The padding alone is 4 MiB, and the JSON around it takes the body
    // over that size.
    const Case cases[] = {
        {"weather an array", FakeResponse(200, R"({"weather":["a","b"]})"), ""},
        {"weather a string", FakeResponse(200, R"({"weather":"{\"a\":\"A\"}"})"), ""},
        {"weather a number", FakeResponse(200, R"({"weather":5})"), ""},
        {"weather null", FakeResponse(200, R"({"weather":null})"), ""},
        {"no weather member", FakeResponse(200, R"({"a":"A","accuracy":"1"})"), ""},
        {"snapshot null", FakeResponse(200, "null"), ""},
        {"body over 4 MiB",
         FakeResponse(200, R"({"weather":{"a":"A"},"pad":")" + std::string(4u << 20, ' ') + "\"}"),
         ""},
        {"connection reset", FakeResponse(200, R"({"weather":{"a":"A"}})").reset_after(5), ""},
        {"connection refused", FakeResponse(200), closed_url},
    };
    for (const Case& c : cases) {
        serve(c.response);
        external_data_url = c.url.empty() ? upstream_.url() + "/api/data" : c.url;
        std::string out, err;
        EXPECT_THAT(run_and_read(&out, &err), ElementsAre("old a", "old b", "old c", "old d"))
            << c.name;
        EXPECT_EQ(out, "") << c.name;
        EXPECT_EQ(err, "") << c.name;
    }
}

TEST_F(IndirectCollection, BodyThatIsNoJsonObjectLogsTheParserMessageOnStandardError) {
    // regex_match must cover the whole output, so a second line would fail. Group 1 is the
    // timestamp with its final space; the parser's own wording is left open.
    const std::regex line(R"(([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )[^\n]+\n)");
    // The bodies fail in different ways: no JSON, cut off, empty, text after a complete object,
    // and an array, which is valid JSON but no object.
    for (const std::string body :
         {"<html><body>502 Bad Gateway</body></html>", R"({"weather":{"a":"A")", "",
          R"({"weather":{}} trailing)", R"([{"weather":{"a":"A"}}])"}) {
        serve(FakeResponse(200, body));
        // The message is written between this reading and the one after the run. If the second
        // changes in between, the logged time may equal either, so both are accepted.
        const std::string before = local_timestamp_prefix(std::chrono::system_clock::now());
        std::string out, err;
        EXPECT_THAT(run_and_read(&out, &err), ElementsAre("old a", "old b", "old c", "old d"))
            << body;
        const std::string after = local_timestamp_prefix(std::chrono::system_clock::now());
        std::smatch m;
        ASSERT_TRUE(std::regex_match(err, m, line)) << body << " gave: " << err;
        EXPECT_TRUE(m[1] == before || m[1] == after) << err;
        EXPECT_EQ(out, "") << body;
    }
}

TEST_F(IndirectCollection, ReadersSeeEachCopyWhole) {
    // Many slugs and an upstream that alternates between two versions of every text: a reader
    // must never find texts of both versions in the store at once.
    constexpr int kSlugs = 1000;
    // The number of runs is even on purpose of the last checks: served starts at 0, so the first
    // answer is v1, the second v2 and the hundredth v2.
    constexpr int kRuns = 100;
    global_weather_points.clear();
    for (int i = 0; i < kSlugs; ++i) {
        const std::string slug = fmt::format("s{}", i);
        global_weather_points.push_back(sensor_point(slug, slug));
        // Each slug needs a text before the reader starts, because at() throws for a missing key
        // and an exception leaving the thread would end the process.
        seed(slug, "v0");
    }
    std::atomic<int> served{0};
    upstream_.set_handler([&](const FakeRequest&) {
        const std::string version = served++ % 2 == 0 ? "v1" : "v2";
        std::string weather;
        for (int i = 0; i < kSlugs; ++i) {
            // The comma goes before each member except the first: with v1, i = 0 gives "s0":"v1"
            // and i = 1 gives ,"s1":"v1".
            weather += fmt::format(R"({}"s{}":"{}")", i == 0 ? "" : ",", i, version);
        }
        return FakeResponse(200, "{\"weather\":{" + weather + "}}");
    });

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        const std::string last = "s" + std::to_string(kSlugs - 1);
        while (!done) {
            std::shared_lock lock(mutex_global_weather);
            // These are the first and the last slug in copying order. If a run let go of the lock
            // between slugs, the first would already have the new version while the last still had
            // the old one.
            if (global_weather.at("s0").text != global_weather.at(last).text) ++mixed;
            ++reads;
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return reads > 0; }));  // reading all along
    for (int i = 0; i < kRuns; ++i)
        fa_http_get_weather_indirect();
    done = true;
    reader.join();

    EXPECT_EQ(served.load(), kRuns);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(stored("s0"), "v2");
    EXPECT_EQ(stored("s" + std::to_string(kSlugs - 1)), "v2");
}

// ---- what a run notes for the health and metrics reports ----

// How many runs of `collector` ended ok and failed since `before`.
using Runs = std::pair<std::uint64_t, std::uint64_t>;
// The counters carry on from earlier runs in the process, so tests compare differences. The first
// number is ok runs, the second failed ones, and the enum value is the index into both arrays.
Runs runs_since(const CounterValues& before, Collector collector) {
    const CounterValues now = read_counters();
    const auto i = static_cast<std::size_t>(collector);
    return {now.runs_ok[i] - before.runs_ok[i], now.runs_failed[i] - before.runs_failed[i]};
}

TEST_F(WeatherCollection, DirectRunNotesEachPointsOutcomeAndCountsItself) {
    FakeHttpServer sensors([](const FakeRequest& r) {
        if (r.target.starts_with("/api/sensor_data/ok?")) return FakeResponse(200, "{}");
        if (r.target.starts_with("/api/sensor_data/error-500?")) return FakeResponse(500, "{}");
        return FakeResponse(200, std::string(1000, 'r')).reset_after(10);
    });
    settings.sensor_service_base_url = sensors.url();
    global_weather_points = {sensor_point("ok", "ok"), sensor_point("error-500", "error-500"),
                             sensor_point("reset", "reset")};

    const auto started = std::chrono::system_clock::now();
    CounterValues before = read_counters();
    fa_http_get_weather_direct();
    // One failed point is enough to fail the run, which counts once however many points failed:
    // here two of three did.
    EXPECT_EQ(runs_since(before, Collector::kWeather), (Runs{0, 1}));
    SourceStates states = f_copy_source_states();
    // an error answer is stored all the same, but the point's run failed
    ASSERT_TRUE(states.weather["ok"].stored_at);
    EXPECT_GE(*states.weather["ok"].stored_at, started);
    EXPECT_FALSE(states.weather["ok"].last_run_failed);
    EXPECT_TRUE(states.weather["error-500"].stored_at);
    EXPECT_TRUE(states.weather["error-500"].last_run_failed);
    EXPECT_FALSE(states.weather["reset"].stored_at);
    EXPECT_TRUE(states.weather["reset"].last_run_failed);

    // The slug error-500 now asks the source that answers 200, so its failed mark has to be
    // cleared by a good run. The reset point is no longer configured and cannot fail this one.
    global_weather_points = {sensor_point("ok", "ok"), sensor_point("error-500", "ok")};
    before = read_counters();
    fa_http_get_weather_direct();
    EXPECT_EQ(runs_since(before, Collector::kWeather), (Runs{1, 0}));
    states = f_copy_source_states();
    EXPECT_FALSE(states.weather["error-500"].last_run_failed);
    // A direct run must leave the counters of the indirect collector alone.
    EXPECT_EQ(runs_since(before, Collector::kWeatherIndirect), (Runs{0, 0}));
}

TEST_F(WeatherCollection, AStoppedRunIsNotCounted) {
    FakeHttpServer sensors([](const FakeRequest&) { return FakeResponse(200, "{}"); });
    settings.sensor_service_base_url = sensors.url();
    global_weather_points = {sensor_point("ok", "ok")};
    // Stop is requested before the run begins. The run then counts neither as ok nor as failed,
    // although the source would have answered at once.
    std::stop_source stop;
    stop.request_stop();
    const CounterValues before = read_counters();
    fa_http_get_weather_direct(stop.get_token());
    EXPECT_EQ(runs_since(before, Collector::kWeather), (Runs{0, 0}));
}

TEST_F(IndirectCollection, EachConfiguredPointNotCopiedHasAFailedRun) {
    struct Case {
        std::string name;
        // A function and not a response, because some rows go through serve_weather and others
        // through serve.
        std::function<void()> serve;
        // Copied and failed are listed apart because one is not the opposite of the other: after
        // the 503 answer, a is copied and its run still counts as failed.
        std::vector<bool> copied;  // a..d
        std::vector<bool> failed;
        bool run_failed;
    };
    const Case cases[] = {
        {"all copied",
         [&] { serve_weather(R"({"a":"A","b":"B","c":"C","d":"D"})"); },
         {true, true, true, true},
         {false, false, false, false},
         false},
        {"stops at c",
         [&] { serve_weather(R"({"a":"A","b":"B","d":"D"})"); },
         {true, true, false, false},
         {false, false, true, true},
         true},
        // copied all the same, but the other instance answered with an error
        {"error status",
         [&] { serve(FakeResponse(503, R"({"weather":{"a":"A"}})")); },
         {true, false, false, false},
         {true, true, true, true},
         true},
        {"no JSON",
         [&] { serve(FakeResponse(200, "<html>")); },
         {false, false, false, false},
         {true, true, true, true},
         true},
        {"no answer",
         [&] { serve(FakeResponse(200, "xx").reset_after(0)); },
         {false, false, false, false},
         {true, true, true, true},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.serve();
        // Taken before the run, so that a time noted by the seeding or by an earlier case lies
        // before it and a time noted by this run does not.
        const auto started = std::chrono::system_clock::now();
        const CounterValues before = read_counters();
        run_and_read();
        EXPECT_EQ(runs_since(before, Collector::kWeatherIndirect),
                  c.run_failed ? (Runs{0, 1}) : (Runs{1, 0}));
        SourceStates states = f_copy_source_states();
        const char* slugs[] = {"a", "b", "c", "d"};
        for (std::size_t i = 0; i < 4; ++i) {
            const SourceState& state = states.weather[slugs[i]];
            EXPECT_EQ(state.last_run_failed, c.failed[i]) << slugs[i];
            // the fixture stored every point before the first case
            ASSERT_TRUE(state.stored_at) << slugs[i];
            // The stores are not reset between cases, so having a time proves nothing. Comparing
            // it with the start shows whether this run wrote the point: in "stops at c", a and b
            // have new times, c and d older ones.
            EXPECT_EQ(*state.stored_at >= started, c.copied[i]) << slugs[i];
        }
    }
}

}  // namespace
}  // namespace tarny
