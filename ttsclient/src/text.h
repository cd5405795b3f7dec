// Bringing a session's text into the UTF-8 form the engine reads.
#pragma once

#include "params.h"

#include <string>

namespace ttsclient {

// Decodes `len` bytes of `text` from `encoding` into UTF-8 in `out`.
// Returns 0, TTS_ERR_EMPTY_TEXT, TTS_ERR_TEXT_TOO_LONG, or
// TTS_ERR_TEXT_ENCODING for bytes that are not valid in the encoding (for
// UTF-8: not well-formed as RFC 3629 defines it) and for NUL bytes (the
// engine reads NUL-terminated text).
int decodeText(const char *text, unsigned int len, Encoding encoding, std::string &out);

// Digit mode 2: every digit (ASCII or full-width) becomes the Chinese
// numeral of its value, so that "2024" is read "二零二四" rather than as a
// number. Everything else is left as it is.
std::string spellDigits(const std::string &utf8);

} // namespace ttsclient
