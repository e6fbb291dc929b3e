// The clock's error margin, measured by an NTP query to the machine's own time daemon.
#pragma once

namespace tarny {

// Measures once, to its end, and stores the result in `global_accuracy`.
void f_http_get_accuracy();

}  // namespace tarny
