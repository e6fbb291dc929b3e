// The rain-radar map: fetched as an image and stored as a data URI in `global_buienradar`.
#pragma once

namespace tarny {

void fa_http_get_buienradar();

}  // namespace tarny
