// UTF-8 decoding, as the reader, the writer and the console need it.
#ifndef TAVRIN_UTF8_H_
#define TAVRIN_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

// The length of the well-formed UTF-8 sequence at s[i] (1 to 4), with its
// code point in `cp`; 0 when the bytes there are not one (overlong forms,
// surrogates and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);

#endif  // TAVRIN_UTF8_H_
