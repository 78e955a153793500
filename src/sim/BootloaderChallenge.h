#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace mirelo::sim {

// The bootloader's challenge-response: it hands out 16 random bytes and accepts as the answer
// only their AES-128 encryption under the key it shares with the operator.
class BootloaderChallenge {
public:
    using Block = std::array<uint8_t, 16>;

    // `seed` makes the challenges of one device repeat from run to run.
    BootloaderChallenge(const Block& key, uint64_t seed);

    // A fresh challenge; it replaces any outstanding one.
    Block Issue();
    bool Outstanding() const { return m_outstanding.has_value(); }
    // Whether `answer` is the encryption of the outstanding challenge. The challenge is used up
    // either way, so a wrong answer needs a fresh challenge.
    bool Verify(const std::vector<uint8_t>& answer);

    // One block encrypted with AES-128 under `key`; nothing when the cipher is unavailable.
    static std::optional<Block> Encrypt(const Block& key, const Block& block);

private:
    Block m_key;
    std::mt19937_64 m_random;
    std::optional<Block> m_outstanding;
};

}  // namespace mirelo::sim
