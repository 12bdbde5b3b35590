// SHA-256 digests, by OpenSSL.
#ifndef TAVRIN_DIGEST_H_
#define TAVRIN_DIGEST_H_

#include <string>
#include <string_view>

// The SHA-256 of `data` in lower-case hexadecimal (64 digits).
std::string Sha256Hex(std::string_view data);

// A SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest of everything given, in lower-case hexadecimal.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

#endif  // TAVRIN_DIGEST_H_
