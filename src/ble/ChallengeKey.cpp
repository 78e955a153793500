/*
 * Gives the one shared key holder and encrypts blocks in place with it.
 */
#include "ble/ChallengeKey.h"

namespace mirelo {

ChallengeKey& ChallengeKey::Shared() {
    static ChallengeKey instance;
    return instance;
}

void ChallengeKey::Encrypt(Block& block) const {
    if (m_routine) m_routine(block.data(), m_key.data());
}

}  // namespace mirelo
