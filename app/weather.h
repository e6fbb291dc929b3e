// Weather collection: the direct run asks each configured point's source, the indirect run
// copies another instance's snapshot. Both only write `global_weather`.
#pragma once

namespace tarny {

void fa_http_get_weather_direct();
void fa_http_get_weather_indirect();

}  // namespace tarny
