/*
 * Holds a seeded random source and at most one outstanding challenge. Issue sets the challenge;
 * Verify compares an answer with the challenge's AES-128 encryption, made by Encrypt, and then
 * clears it.
 */
#include "sim/BootloaderChallenge.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

namespace mirelo::sim {

BootloaderChallenge::BootloaderChallenge(const Block& key, uint64_t seed)
    : m_key(key), m_random(seed) {}

BootloaderChallenge::Block BootloaderChallenge::Issue() {
    Block challenge;
    // Each byte keeps the low eight bits of one 64-bit draw, so one seed always gives the same
    // sequence of challenges.
    for (auto& byte : challenge) byte = static_cast<uint8_t>(m_random());
    m_outstanding = challenge;
    return challenge;
}

bool BootloaderChallenge::Verify(const std::vector<uint8_t>& answer) {
    if (!m_outstanding) return false;
    const auto expected = Encrypt(m_key, *m_outstanding);
    // The challenge is cleared before the comparison, so each challenge serves one answer;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    m_outstanding.reset();
    return expected && answer.size() == expected->size() &&
           CRYPTO_memcmp(answer.data(), expected->data(), expected->size()) == 0;
}

std::optional<BootloaderChallenge::Block> BootloaderChallenge::Encrypt(const Block& key,
                                                                       const Block& block) {
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Block out{};
    // The update alone yields all 16 bytes of a full block, so no final call is made; any other
    // output length counts as failure.
    int length = 0;
    // One block with no padding: ECB is the plain block cipher.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_EncryptUpdate(context.get(), out.data(), &length, block.data(),
                          static_cast<int>(block.size())) != 1 ||
        length != static_cast<int>(out.size())) {
        return std::nullopt;
    }
    return out;
}

}  // namespace mirelo::sim
