#pragma once
// LZ-string decompression of the URI-component form: six bits per character
// over A-Z, a-z, 0-9, "+", "-" and "$" (a space counts as "+"). The
// decompressed UTF-16 text is returned as UTF-8; a lone surrogate becomes
// U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::lzstring {

// Fails on an empty input, a character outside the alphabet, a stream that
// ends early or refers to an unknown entry, and a result longer than
// max_units UTF-16 code units (a few kilobytes of stream can ask for
// hundreds of megabytes). Memory and time follow the result's length.
Expected<std::string> DecompressFromEncodedURIComponent(std::string_view input, size_t max_units = 16u << 20);

}  // namespace platform::lzstring
