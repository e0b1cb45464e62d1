/*
 * Hashes the whole buffer with one OpenSSL EVP call and spells each digest byte as two lower-case
 * hex digits, throwing when the call reports failure.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest(SHA-256) failed");
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}
