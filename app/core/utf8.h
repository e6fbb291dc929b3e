// The one UTF-8 well-formedness check of the server (no overlong forms, no UTF-16 surrogates,
// nothing past U+10FFFF), for text that arrives whole or in pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarny {

// Checks text arriving in pieces: false as soon as the bytes so far cannot begin well-formed
// UTF-8.
class Utf8Checker {
  public:
    bool feed(std::string_view bytes);
    // True when the text so far does not end inside a character.
    bool complete() const { return needed_ == 0; }
    void reset() { needed_ = 0; }

  private:
    unsigned needed_ = 0;                       // continuation bytes still to come
    std::uint8_t lower_ = 0x80, upper_ = 0xBF;  // the range of the next continuation byte
};

// Whether the whole of `text` is well-formed UTF-8.
bool is_well_formed_utf8(std::string_view text);

// Length of the well-formed character at the start of `s`, or 0 when it does not begin with one.
std::size_t utf8_sequence_length(std::string_view s);

}  // namespace tarny
