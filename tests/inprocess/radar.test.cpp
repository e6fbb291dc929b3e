/*
 * Follows a radar image from an HTTP answer to a stored data URI, to the log and finally to a
 * browser. A fake server plays the radar service. Some tests call
 * f_Fetch_Image_Convert_Base64_Data_URI directly to compare its error text, others go through
 * fa_http_get_buienradar and look at standard output, the image store and the run counters.
 * Stores, settings and external_data_method are shared by the whole process, so the fixture or the
 * test itself puts them back. The order within a test is to set the server's handler, run, then
 * compare.
 */
#include "collect/radar.h"

#include "collect/workers.h"
#include "push/hub.h"
#include "status/counters.h"
#include "store/settings.h"
#include "store/start_up_values.h"
#include "store/stores.h"
#include "support/fake_http_server.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <stop_token>

namespace tarny {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using ::testing::StartsWith;

// The start of a 1x1 PNG: signature and image header chunk.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
// The 33 bytes of kPng divide evenly by three, so this has 44 characters and no padding.
const std::string kPngBase64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ";
// The explicit length is needed because the bytes contain zeros, at which a plain literal would
// end. 13 bytes leave one over after four groups of three, hence the two padding signs in
// kGifBase64.
const std::string kGif("GIF89a\x01\0\x01\0\x80\0\0", 13);
const std::string kGifBase64 = "R0lGODlhAQABAIAAAA==";
// Error texts of the fetch start with this label; the tests append the step that failed.
const std::string kLabel = "f_Fetch_Image_Convert_Base64_Data_URI()";

// Points the collector at a fake radar service and gives each test fresh stores. The server is a
// member, so it outlives the test body and TearDown.
class RadarCollection : public ::testing::Test {
  protected:
    // The stores are emptied before the test as well as after it, so what other tests in this
    // process left behind cannot show up here.
    void SetUp() override {
        reset_stores();
        settings.radar_service_base_url = radar_.url();
    }
    // Puts the whole settings object back, because the URL set in SetUp belongs to a server that
    // is about to be destroyed.
    void TearDown() override {
        settings = saved_settings_;
        reset_stores();
    }

    // Serves `response` for every request of the radar service.
    void serve(FakeResponse response) {
        // The handler holds its own copy of the response, so the caller's object may go away while
        // the server still answers with it.
        radar_.set_handler([response](const FakeRequest&) { return response; });
    }
    // One radar run; what it logged on standard output.
    std::string run() {
        // GoogleTest allows one capture of standard output at a time, so a test must not call
        // run() while a capture of its own is active.
        testing::internal::CaptureStdout();
        fa_http_get_buienradar();
        return testing::internal::GetCapturedStdout();
    }

    FakeHttpServer radar_;

  private:
    // Copied while the fixture is constructed, which is before SetUp changes the base URL.
    Settings saved_settings_ = settings;
};

// The sequence number in the address is the Unix time in seconds at the start of the run. The
// clock is read before and after, and the number must lie between the two readings, both included,
// since the second may change during the run.
TEST_F(RadarCollection, RunAsksForTheMapOfTheSecondItStarted) {
    serve(FakeResponse(200, kPng).header("Content-Type", "image/png"));
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long before = seconds();
    run();
    const long long after = seconds();

    ASSERT_EQ(radar_.targets().size(), 1u);
    // The pattern must match the whole target, so a missing, added or reordered parameter fails
    // too. The only free part is the captured number.
    const std::regex address(
        R"(/2\.0/image/single/RadarMapRainNL\?height=400&width=480&renderBackground=True)"
        R"(&renderBranding=False&renderText=True&get_sequence=([0-9]+))");
    std::smatch m;
    // A named copy, because the match results point into the string they were made from and must
    // not outlive it.
    const std::string target = radar_.targets()[0];
    ASSERT_TRUE(std::regex_match(target, m, address)) << target;
    const long long sequence = std::stoll(m[1]);
    EXPECT_GE(sequence, before);
    EXPECT_LE(sequence, after);
    // With a fixed second the address is known completely, base URL included.
    EXPECT_EQ(radar_request_url(1700000000),
              radar_.url() +
                  "/2.0/image/single/RadarMapRainNL?height=400&width=480&renderBackground=True"
                  "&renderBranding=False&renderText=True&get_sequence=1700000000");
}

// An older image is stored first, which shows that a successful run replaces it. The log line
// carries 40 bytes of the new URI: 22 for the prefix up to the comma and 18 base64 characters.
TEST_F(RadarCollection, SuccessfulRunStoresTheDataUriAndLogsItsFirstFortyBytes) {
    serve(FakeResponse(200, kPng).header("Content-Type", "image/png"));
    f_store_buienradar("data:image/png;base64,OLD");
    const std::string out = run();
    EXPECT_EQ(f_copy_buienradar(), "data:image/png;base64," + kPngBase64);
    EXPECT_EQ(out,
              "fa_http_get_buienradar() output: data:image/png;base64,iVBORw0KGgoAAAANSU... \n");
}

// The log's cut at 40 bytes must cope with URIs that are shorter. The two empty bodies give 22 and
// 38 bytes, which are logged whole, while "hi" gives 42 and loses its last two characters. The
// dots are added in all three cases, and an empty body still counts as a successful image.
TEST_F(RadarCollection, ShortDataUriIsLoggedWholeAndStored) {
    struct Case {
        FakeResponse response;
        std::string data_uri;
    };
    const Case cases[] = {
        {FakeResponse(200, "").header("Content-Type", "image/png"), "data:image/png;base64,"},
        {FakeResponse(200, "hi"), "data:text/plain; charset=utf-8;base64,aGk="},  // 42 bytes
        {FakeResponse(200, ""), "data:text/plain; charset=utf-8;base64,"},
    };
    for (const Case& c : cases) {
        serve(c.response);
        const std::string out = run();
        EXPECT_EQ(f_copy_buienradar(), c.data_uri);
        EXPECT_EQ(out, "fa_http_get_buienradar() output: " + c.data_uri.substr(0, 40) + "... \n");
    }
}

// A Content-Type that is present and not empty goes into the URI unchanged, even when it
// contradicts the bytes or holds odd characters. Without one, the type is worked out from the
// body. With two headers of that name the first is used.
TEST_F(RadarCollection, MediaTypeIsTheContentTypeAsSentElseTheSniffedOne) {
    struct Case {
        std::string name;
        FakeResponse response;
        std::string expected;
    };
    const Case cases[] = {
        {"png typed", FakeResponse(200, kPng).header("Content-Type", "image/png"),
         "data:image/png;base64," + kPngBase64},
        {"png untyped", FakeResponse(200, kPng), "data:image/png;base64," + kPngBase64},
        {"png with an empty type", FakeResponse(200, kPng).header("Content-Type", ""),
         "data:image/png;base64," + kPngBase64},
        {"gif untyped", FakeResponse(200, kGif), "data:image/gif;base64," + kGifBase64},
        {"parameters kept as sent",
         FakeResponse(200, kPng).header("Content-Type", "image/png; charset=UTF-8"),
         "data:image/png; charset=UTF-8;base64," + kPngBase64},
        {"header wins over the bytes", FakeResponse(200, kPng).header("Content-Type", "image/jpeg"),
         "data:image/jpeg;base64," + kPngBase64},
        {"first of two types",
         FakeResponse(200, kGif)
             .header("Content-Type", "image/gif")
             .header("Content-Type", "image/png"),
         "data:image/gif;base64," + kGifBase64},
        {"text untyped", FakeResponse(200, "hello"),
         "data:text/plain; charset=utf-8;base64,aGVsbG8="},
        {"binary untyped", FakeResponse(200, std::string("\0\x01\x02", 3)),
         "data:application/octet-stream;base64,AAEC"},
        {"quote and control byte kept",
         FakeResponse(200, kGif).header("Content-Type", "image/gif\"\x01"),
         "data:image/gif\"\x01;base64," + kGifBase64},
    };
    for (const Case& c : cases) {
        serve(c.response);
        // Called directly, not through run(), so the error text can be checked beside the URI.
        DataUriResult result = f_Fetch_Image_Convert_Base64_Data_URI(radar_.url() + "/map");
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_EQ(result.data_uri, c.expected) << c.name;
    }
}

// The redirect carries its own body and type, text/html, and neither may leak into the result. The
// final answer sends no type, so image/gif can only come from its bytes.
TEST_F(RadarCollection, RedirectIsFollowedAndTheFinalAnswerCounts) {
    radar_.set_handler([](const FakeRequest& r) {
        if (r.target == "/old") {
            return FakeResponse(301, "moved")
                .header("Location", "/new")
                .header("Content-Type", "text/html");
        }
        return FakeResponse(200, kGif);
    });
    DataUriResult result = f_Fetch_Image_Convert_Base64_Data_URI(radar_.url() + "/old");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.data_uri, "data:image/gif;base64," + kGifBase64);
}

// Each failure must say whether the request, the status or the body was the problem, and must
// return an empty URI. Any status other than 200 is refused, including the successful 201 and 204.
TEST_F(RadarCollection, FailedFetchNamesTheStepThatFailed) {
    std::string closed_url;
    {
        // Leaving this block destroys the server, so the address remembered from it has nobody
        // listening any more.
        FakeHttpServer gone;
        closed_url = gone.url() + "/map";
    }
    radar_.set_handler([](const FakeRequest& r) {
        if (r.target == "/404") return FakeResponse(404, "not found");
        if (r.target == "/503") return FakeResponse(503, "busy");
        if (r.target == "/201") return FakeResponse(201, kPng);
        if (r.target == "/204") return FakeResponse(204);
        if (r.target == "/loop") return FakeResponse(302).header("Location", "/loop");
        // One byte over the cap and labelled as an image, so the size is the only reason to refuse
        // it.
        if (r.target == "/oversized") {
            return FakeResponse(200, std::string(kRadarBodyCap + 1, '\xff'))
                .header("Content-Type", "image/png");
        }
        if (r.target == "/20mib-unsized") {
            return FakeResponse(200, std::string(20u << 20, '\xff')).close_delimited();
        }
        if (r.target == "/404-huge") return FakeResponse(404, std::string(20u << 20, 'x'));
        // Every other path ends here, which in the table is "/reset": the connection breaks while
        // the image is being sent.
        return FakeResponse(200, kPng + std::string(1000, 'p')).reset_after(100);
    });
    struct Case {
        std::string url;
        std::string error_start;  // the whole message when `whole`
        bool whole = true;
    };
    // Where the end of the message depends on the system or on timing, `whole` is false and only
    // the start is compared.
    const Case cases[] = {
        {"/404", kLabel + " unexpected status code: 404"},
        {"/503", kLabel + " unexpected status code: 503"},
        {"/201", kLabel + " unexpected status code: 201"},
        {"/204", kLabel + " unexpected status code: 204"},
        {"/404-huge", kLabel + " unexpected status code: 404"},  // the body is never read
        {"/oversized",
         kLabel +
             " failed to read response body: response body exceeds the limit of 3145728 bytes"},
        // Read until the cap or the time limit ends it, whichever comes first.
        {"/20mib-unsized", kLabel + " failed to read response body: ", false},
        {"/reset", kLabel + " failed to read response body: ", false},
        {"/loop", kLabel + " failed to fetch URL: Get \"" + radar_.url() + "/loop\": ", false},
        {closed_url, kLabel + " failed to fetch URL: Get \"" + closed_url + "\": ", false},
    };
    for (const Case& c : cases) {
        // Paths belong to the fixture's server; closed_url is already a full address and is used
        // as it is.
        const std::string url = c.url.starts_with("/") ? radar_.url() + c.url : c.url;
        DataUriResult result = f_Fetch_Image_Convert_Base64_Data_URI(url);
        EXPECT_EQ(result.data_uri, "") << c.url;
        if (c.whole) {
            EXPECT_EQ(result.error, c.error_start) << c.url;
        } else {
            EXPECT_THAT(result.error, StartsWith(c.error_start)) << c.url;
            EXPECT_GT(result.error.size(), c.error_start.size()) << c.url;  // the cause follows
        }
    }
}

// The limit is inclusive: 3145728 announced bytes are accepted for reading, 3145729 are not. The
// two cases differ in their error text, since neither delivers an image.
TEST_F(RadarCollection, ImagesUpTo3MiBAreRead) {
    // Only the length is announced, then the connection breaks: an image announced at the
    // limit is being read when that happens, one byte longer is refused at once.
    radar_.set_handler([](const FakeRequest& r) {
        return FakeResponse(200, kPng)
            .close_delimited()
            .header("Content-Length", r.target.substr(1))
            .reset_after(8);
    });
    // Fails because the connection breaks, not because of the size, so the message must not
    // mention the limit.
    DataUriResult at_limit =
        f_Fetch_Image_Convert_Base64_Data_URI(radar_.url() + "/" + std::to_string(3u << 20));
    EXPECT_THAT(at_limit.error, StartsWith(kLabel + " failed to read response body: "));
    EXPECT_EQ(at_limit.error.find("exceeds"), std::string::npos) << at_limit.error;

    // Here the announced length alone is enough for the refusal, as only a few bytes are ever
    // sent.
    DataUriResult over =
        f_Fetch_Image_Convert_Base64_Data_URI(radar_.url() + "/" + std::to_string((3u << 20) + 1));
    EXPECT_EQ(over.error, kLabel +
                              " failed to read response body: response body exceeds the limit of "
                              "3145728 bytes");
}

// A failed run writes exactly one line and leaves the stored image alone. The image is stored anew
// for each case, so one case cannot hide the damage of another. The oversized body is tried both
// with and without its length known from the start.
TEST_F(RadarCollection, FailedRunLogsOneLineAndKeepsTheLastImage) {
    struct Case {
        FakeResponse response;
        std::string error;
    };
    // An image too large to be pushed safely is refused like any failed read.
    const std::string oversized = kPng + std::string(kRadarBodyCap + 1 - kPng.size(), 'p');
    const Case cases[] = {
        {FakeResponse(404, "error page"), " unexpected status code: 404"},
        {FakeResponse(503, "error page"), " unexpected status code: 503"},
        {FakeResponse(200, oversized).header("Content-Type", "image/png"),
         " failed to read response body: response body exceeds the limit of 3145728 bytes"},
        {FakeResponse(200, oversized).close_delimited(),
         " failed to read response body: response body exceeds the limit of 3145728 bytes"},
    };
    for (const Case& c : cases) {
        serve(c.response);
        f_store_buienradar("data:image/png;base64,LASTGOOD");
        EXPECT_EQ(run(), "fa_http_get_buienradar() Error making http request: " + kLabel + c.error +
                             " \n");
        EXPECT_EQ(f_copy_buienradar(), "data:image/png;base64,LASTGOOD");
    }
    // Before any success the store stays empty.
    reset_stores();
    // The server still gives the last answer of the table, an oversized body, so this run fails as
    // well.
    run();
    EXPECT_EQ(f_copy_buienradar(), "");
}

// Each run notes its outcome for the health and metrics reports; a failed one leaves the time
// of the last stored image as it was.
TEST_F(RadarCollection, EveryRunNotesItsOutcome) {
    // The counters are kept in arrays with one place for each collector, indexed by the enum
    // value.
    const auto index = static_cast<std::size_t>(Collector::kRadar);
    // Serves one answer, runs once and compares the counters before and after. Differences are
    // used because the counters may already hold runs of other tests. Exactly one of the two run
    // counters must rise, by one. The time of the last stored image is returned for the caller to
    // judge.
    auto run_noting = [&](FakeResponse response, bool failed) {
        serve(std::move(response));
        const CounterValues before = read_counters();
        run();
        const CounterValues after = read_counters();
        EXPECT_EQ(after.runs_failed[index] - before.runs_failed[index], failed ? 1u : 0u);
        EXPECT_EQ(after.runs_ok[index] - before.runs_ok[index], failed ? 0u : 1u);
        const HistogramValues& durations = after.run_durations[index];
        // The time of a failed run is added to the durations too, so the sum has to grow in either
        // case.
        EXPECT_GT(durations.sum, before.run_durations[index].sum);
        const SourceState state = f_copy_source_states().radar;
        EXPECT_EQ(state.last_run_failed, failed);
        return state.stored_at;
    };
    // Nothing has been stored since the reset, so a failed run must report no time at all.
    EXPECT_FALSE(run_noting(FakeResponse(503, "busy"), true));
    // Read before the successful run, so the stored time cannot be earlier than this.
    const auto started = std::chrono::system_clock::now();
    const auto stored = run_noting(FakeResponse(200, kPng), false);
    ASSERT_TRUE(stored);
    EXPECT_GE(*stored, started);
    // The failure after a success must return the very same time, while it does set
    // last_run_failed.
    EXPECT_EQ(run_noting(FakeResponse(404, "gone"), true), stored);
}

// Control bytes are written as \x1b and \x7f in the log but kept raw in the store. The cut comes
// before the escaping: 14 bytes up to "gif", 5 for the odd ending of the type, 8 for ";base64,"
// and 13 base64 characters make 40, although the printed text is longer.
TEST_F(RadarCollection, ControlBytesOfTheTypeCannotBreakTheLogLine) {
    serve(FakeResponse(200, kGif).header("Content-Type", "image/gif\x1b[2J\x7f"));
    const std::string out = run();
    EXPECT_EQ(
        out,
        "fa_http_get_buienradar() output: data:image/gif\\x1b[2J\\x7f;base64,R0lGODlhAQABA... \n");
    EXPECT_EQ(f_copy_buienradar(), "data:image/gif\x1b[2J\x7f;base64," + kGifBase64);
}

// The limit covers the whole fetch, headers and body together. A server that sends nothing fails
// in the request step, while one whose body trickles in fails in the body step, even though bytes
// keep arriving.
TEST_F(RadarCollection, ThreeSecondLimitEndsSilentAndDrippingAnswers) {
    radar_.set_handler([](const FakeRequest& r) {
        if (r.target == "/silent") return FakeResponse(200, kPng).delayed(20s);
        return FakeResponse(200, kPng + std::string(100, 'p')).dripped(1, 100ms);
    });
    // Both fetches run side by side to keep the test short.
    auto fetch = [this](const std::string& path) {
        // The launch policy forces a thread of its own; the default could put the fetch off until
        // get() and run the two one after the other. The address is copied into the task, and the
        // time is taken inside it, so waiting for the other fetch does not count.
        return std::async(std::launch::async, [url = radar_.url() + path] {
            const auto start = std::chrono::steady_clock::now();
            DataUriResult result = f_Fetch_Image_Convert_Base64_Data_URI(url);
            return std::make_pair(result, std::chrono::steady_clock::now() - start);
        });
    };
    auto silent = fetch("/silent");
    auto dripping = fetch("/dripping");
    for (auto* f : {&silent, &dripping}) {
        const auto [result, took] = f->get();
        EXPECT_EQ(result.data_uri, "");
        // The lower bound lies slightly under three seconds to allow for timer differences, the
        // upper one leaves room for a slow machine.
        EXPECT_GE(took, 2900ms) << result.error;
        EXPECT_LT(took, 5000ms) << result.error;
        const std::string expected_start = f == &silent
                                               ? kLabel + " failed to fetch URL: Get \""
                                               : kLabel + " failed to read response body: ";
        EXPECT_THAT(result.error, StartsWith(expected_start));
    }
}

// A run cut off by shutdown is not a failed run: it logs nothing and the stored image stays.
TEST_F(RadarCollection, ShutdownEndsARunPromptlyAndWithoutATrace) {
    serve(FakeResponse(200, kPng).delayed(20s));
    f_store_buienradar("data:image/png;base64,LASTGOOD");
    start_workers();
    start_background(fa_http_get_buienradar);
    // Waits until the request has reached the server, so that the stop hits a run in the middle of
    // its fetch and not one that has yet to begin.
    ASSERT_TRUE(radar_.wait_for_requests(1));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    stop_workers();
    // The answer is held back for 20 seconds and the fetch limit is three, so a stop within half a
    // second proves that the wait itself was interrupted.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    std::stop_source shutdown;
    shutdown.request_stop();
    fa_http_get_buienradar(shutdown.get_token());  // a run that starts stopped asks nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Still the single request of the first run; the stopped one sent none.
    EXPECT_EQ(radar_.targets().size(), 1u);
    EXPECT_EQ(f_copy_buienradar(), "data:image/png;base64,LASTGOOD");
    start_workers();  // later runs in this process may collect again
}

// Takes the image the whole way: fetched by a run, stored, pushed to a new WebSocket client and
// parsed again as JSON. The second type holds quotes, a backslash, a control byte and a tab, which
// must be escaped in the message and come back unchanged.
TEST_F(RadarCollection, StoredImageReachesBrowsersAsAValidRadarMessage) {
    const std::vector<std::pair<std::string, std::string>> types = {
        {"image/png", "data:image/png;base64," + kPngBase64},
        {"image/png; q=\"a\\b\"\x01\tx", "data:image/png; q=\"a\\b\"\x01\tx;base64," + kPngBase64},
    };
    // This global is not part of Settings, so the fixture does not restore it.
    const std::string saved_method = external_data_method;
    external_data_method = "direct";
    auto server = std::make_unique<test::TestServer>();
    for (const auto& [type, data_uri] : types) {
        serve(FakeResponse(200, kPng).header("Content-Type", type));
        run();
        ASSERT_EQ(f_copy_buienradar(), data_uri);

        // The browser's radar message; the hub's log lines are captured and dropped.
        auto receive_radar_message = [&]() -> std::optional<std::string> {
            // The client lives only inside this lambda, so its connection closes on return, which
            // the wait for an empty hub below relies on.
            test::WsClient browser(server->port());
            // Other state messages may come first; the bound keeps the loop from reading for ever
            // when no radar message follows.
            for (int i = 0; i < 20; ++i) {
                std::optional<std::string> m = browser.next();
                if (!m) break;
                if (m->starts_with("{\"buienradar\":")) return m;
            }
            return std::nullopt;
        };
        testing::internal::CaptureStdout();
        std::optional<std::string> message;
        // An exception is turned into a test failure here, so the capture started above is still
        // ended.
        try {
            message = receive_radar_message();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no connection: " << e.what();
        }
        // The wait happens inside the capture, so the lines about the disconnect are caught too.
        // Its result is checked only after the capture has ended, because a failing ASSERT leaves
        // the function at once.
        const bool unregistered = test::wait_until([] { return hub.client_count() == 0; });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(unregistered);

        ASSERT_TRUE(message) << type;
        boost::system::error_code ec;
        boost::json::value parsed = boost::json::parse(*message, ec);
        ASSERT_FALSE(ec) << *message;
        ASSERT_TRUE(parsed.is_object());
        // One key only: the image travels in a message of its own.
        EXPECT_EQ(parsed.get_object().size(), 1u);
        const boost::json::value* radar = parsed.get_object().if_contains("buienradar");
        ASSERT_TRUE(radar != nullptr && radar->is_string()) << *message;
        EXPECT_EQ(std::string(radar->get_string()), data_uri);
    }
    // The server goes first, so it never runs with the restored value.
    server.reset();
    external_data_method = saved_method;
}

}  // namespace
}  // namespace tarny
