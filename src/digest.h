// SHA-256 digests, by OpenSSL.
#ifndef TAVRIN_DIGEST_H_
#define TAVRIN_DIGEST_H_

#include <string>
#include <string_view>

// The SHA-256 of `data` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view data);

#endif  // TAVRIN_DIGEST_H_
