#include "accuracy.h"

namespace tarny {

// The NTP measurement arrives with the NTP client; until then nothing is stored.
void f_http_get_accuracy() {}

}  // namespace tarny
