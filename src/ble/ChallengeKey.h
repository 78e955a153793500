#pragma once

#include <array>
#include <cstdint>

#include "ble/AesLibrary.h"

namespace mirelo {

// The challenge-response secrets of the process: the operator's 128-bit key, filled by the
// controller, and the AES routine, loaded by the host side when the host is ready. The
// bootloader engine answers a device's challenge with them. Used on the loop thread only.
class ChallengeKey {
public:
    using Block = std::array<uint8_t, 16>;

    // The one instance the process shares.
    static ChallengeKey& Shared();

    void SetKey(const Block& key) { m_key = key; }
    const Block& Key() const { return m_key; }

    // The loaded routine, or nullptr when the module is absent.
    void SetRoutine(AesLibrary::EncryptBlockFn routine) { m_routine = routine; }
    AesLibrary::EncryptBlockFn Routine() const { return m_routine; }

    // Encrypts `block` in place under the key; without a routine the block stays as it is.
    void Encrypt(Block& block) const;

private:
    Block m_key{};
    AesLibrary::EncryptBlockFn m_routine = nullptr;
};

}  // namespace mirelo
