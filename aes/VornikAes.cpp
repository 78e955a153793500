/*
 * Encrypts one 16-byte block in place with AES-128 through OpenSSL, using a new cipher context on
 * each call.
 */
#include "VornikAes.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace {

constexpr int kBlockSize = 16;

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One block of AES-128 in ECB mode without padding is exactly the raw block cipher.
bool EncryptOneBlock(const uint8_t* in, const uint8_t* key, uint8_t* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    // Each call must return 1. Padding is off so that Final adds no extra block, and the total
    // length check confirms exactly 16 bytes came out.
    return context &&
           EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
           EVP_EncryptUpdate(context.get(), out, &written, in, kBlockSize) == 1 &&
           EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) == 1 &&
           written + finalWritten == kBlockSize;
}

}  // namespace

extern "C" void VornikAesEncryptBlock(uint8_t* block, const uint8_t* key) {
    uint8_t encrypted[kBlockSize];
    // The result goes to a scratch buffer first, so a failed encryption leaves the caller's block
    // unchanged.
    if (EncryptOneBlock(block, key, encrypted)) std::memcpy(block, encrypted, kBlockSize);
}
