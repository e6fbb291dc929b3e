#include "push/snapshot.h"

#include "store/start_up_values.h"
#include "store/stores.h"

#include <gtest/gtest.h>

namespace tarny {
namespace {

class Snapshot : public testing::Test {
  protected:
    void SetUp() override {
        reset_stores();
        platform_os = "debian";
        platform_arch = "amd64";
        platform_version = "2.2.0";
        external_data_method = "direct";
        external_data_url = "";
    }
    void TearDown() override { reset_stores(); }
};

TEST_F(Snapshot, IsTheExactDocument) {
    EXPECT_EQ(
        make_snapshot_json(),
        R"J({"accuracy":"","buienradar":"data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)",)J"
        R"("external_data_method":"direct","external_data_url":"","platform_arch":"amd64",)"
        R"("platform_os":"debian","platform_version":"2.2.0","weather":{"key":"value"}})");

    f_store_accuracy("14");
    f_store_buienradar("data:image/png;base64,ignored");
    external_data_url = "http://a/b?c=1&d=2";
    f_store_weather("vorn_kelder", make_weather_text("{\"t\":\"<script>\\\"x\"}\n\t\x01\xff"));
    f_store_weather("B_upper", make_weather_text("{}"));
    EXPECT_EQ(
        make_snapshot_json(),
        R"J({"accuracy":"14","buienradar":"data:image/png;base64,iVBORw0KGgoAAAANSUhEU...(temp-disabled)",)J"
        R"("external_data_method":"direct","external_data_url":"http://a/b?c=1\u0026d=2",)"
        R"("platform_arch":"amd64","platform_os":"debian","platform_version":"2.2.0",)"
        R"("weather":{"B_upper":"{}","key":"value",)"
        R"("vorn_kelder":"{\"t\":\"\u003cscript\u003e\\\"x\"}\n\t\u0001\ufffd"}})");
}

}  // namespace
}  // namespace tarny
