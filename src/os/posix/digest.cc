/*
 * Computes SHA-1 and SHA-256 over the whole input in one call and returns raw digests of 20 and 32
 * bytes, which may contain zero bytes.
 */
#include "os/digest.h"

#include <openssl/sha.h>

namespace wdl::os {

std::string sha1(std::string_view data) {
  std::string out(SHA_DIGEST_LENGTH, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace wdl::os
