// The host that a request names, read one way wherever it is compared: in the Host header (the
// allowed hosts, the WebSocket's Origin check), in an Origin's address and in the allowed-hosts
// setting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarny {

// The name or address of `text` without port or brackets, blanks around it trimmed, in lower
// case: "Kiosk.LAN:8084" -> "kiosk.lan", "[::1]:8084" -> "::1", and "fe80::1" (an IPv6 address
// without brackets, as a setting may write it) -> "fe80::1". Nothing when `text` names no host:
// empty, an unclosed "[", anything but a port after "]", a port that is not digits.
std::optional<std::string> host_of(std::string_view text);

// The host of an Origin header's address, "scheme://authority": the authority read as host_of
// reads it. Nothing for "null" or any value without a scheme.
std::optional<std::string> origin_host(std::string_view origin);

}  // namespace tarny
