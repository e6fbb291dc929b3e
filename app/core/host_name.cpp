/*
 * Reduces a host text or an origin to a bare lower-case host, or to nothing when its form is
 * wrong. origin_host cuts out what stands between "://" and the next "/" and hands it to host_of,
 * so both follow the same port and bracket rules.
 */
#include "core/host_name.h"

#include "core/text.h"

#include <algorithm>

namespace tarny {
namespace {

// A port may be empty ("kiosk.lan:" names kiosk.lan), as an address's authority allows.
bool is_port(std::string_view text) {
    return is_ascii_digits(text);
}

}  // namespace

std::optional<std::string> host_of(std::string_view text) {
    text = trim_blanks(text);
    std::string_view host;
    if (text.starts_with('[')) {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !(rest.starts_with(':') && is_port(rest.substr(1)))) {
            return std::nullopt;
        }
    } else if (std::ranges::count(text, ':') > 1) {
        host = text;  // an IPv6 address without brackets has no port
    } else {
        const size_t colon = text.find(':');
        // Without a colon, `colon` is npos and substr takes the whole text.
        host = text.substr(0, colon);
        if (colon != std::string_view::npos && !is_port(text.substr(colon + 1))) {
            return std::nullopt;
        }
    }
    // Catches ":8084" and "[]:8084", whose port is valid but whose name is empty.
    if (host.empty()) return std::nullopt;
    return to_lower_ascii(host);
}

std::optional<std::string> origin_host(std::string_view origin) {
    const size_t scheme_end = origin.find("://");
    // Position 0 means an empty scheme, as in "://dash.example".
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    std::string_view authority = origin.substr(scheme_end + 3);
    return host_of(authority.substr(0, authority.find('/')));
}

}  // namespace tarny
