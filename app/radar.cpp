#include "radar.h"

namespace tarny {

// The radar run arrives with the HTTP client; until then it stores nothing.
void fa_http_get_buienradar() {}

}  // namespace tarny
