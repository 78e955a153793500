#pragma once

#include <string>
#include <vector>

#include "ble/AesLibrary.h"

namespace mirelo {

// An AES module loader for tests: answers the routine it was given (none by default) and
// records the names it was asked to load.
class FakeAesLibrary : public AesLibrary {
public:
    EncryptBlockFn Load(const std::string& fileName) override {
        loaded.push_back(fileName);
        return routine;
    }

    EncryptBlockFn routine = nullptr;
    std::vector<std::string> loaded;
};

}  // namespace mirelo
