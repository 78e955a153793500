#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

namespace mirelo::test {

// The AES module's routine for tests: encrypts one 16-byte block in place with AES-128.
inline void TestAesEncrypt(uint8_t* block, const uint8_t* key) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    uint8_t out[32];
    int length = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out, &length, block, 16);
    EVP_CIPHER_CTX_free(context);
    std::memcpy(block, out, 16);
}

}  // namespace mirelo::test
