// Small text helpers for protocol texts: header values, tokens and host names are ASCII and
// compared without case, and blanks around them are not part of the value; a text placed in
// HTML is escaped.
#pragma once

#include <string>
#include <string_view>

namespace tarny {

// `s` without the spaces and tabs at either end.
std::string_view trim_blanks(std::string_view s);

// Whether `a` and `b` are equal with ASCII letters compared without case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// `s` with its ASCII capitals made small; other bytes stay as they are.
std::string to_lower_ascii(std::string_view s);

// Whether every byte of `s` is an ASCII digit (true for an empty `s`).
bool is_ascii_digits(std::string_view s);

// `text` as it can stand in HTML text or in a quoted attribute: & < > " and ' as references.
std::string escape_html(std::string_view text);

}  // namespace tarny
