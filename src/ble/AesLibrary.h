#pragma once

#include <cstdint>
#include <string>

namespace mirelo {

// Loads the AES module at run time; the module may be absent.
class AesLibrary {
public:
    // Encrypts the 16-byte block in place with AES-128 under the 16-byte key.
    using EncryptBlockFn = void (*)(uint8_t* block, const uint8_t* key);

    virtual ~AesLibrary() = default;

    // Loads the module named `fileName` (looked for next to the executable) and looks its
    // routine up; answers nullptr when either is missing. The module stays loaded.
    virtual EncryptBlockFn Load(const std::string& fileName) = 0;
};

}  // namespace mirelo
