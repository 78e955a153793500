#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ble/ChallengeKey.h"
#include "platform/DlopenAesLibrary.h"

using namespace mirelo;

namespace {

constexpr const char* kModule = "libvornikaes.so";

ChallengeKey::Block FromHex(const std::string& hex) {
    ChallengeKey::Block bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return bytes;
}

// The module as the tool finds it: in the top build directory, beside the executable.
AesLibrary::EncryptBlockFn LoadBuiltModule() {
    return DlopenAesLibrary({MIRELO_AES_MODULE_DIR}).Load(kModule);
}

struct Vector {
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// Published AES-128 known answers: the cipher example and the example vector of the
// standard's appendices, and the first ECB block of the modes recommendation.
const Vector kVectors[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"2b7e151628aed2a6abf7158809cf4f3c", "6bc1bee22e409f96e93d7e117393172a",
     "3ad77bb40d7a3660a89ecaf32466ef97"},
};

}  // namespace

TEST(AesModule, EncryptsPublishedVectorsInPlaceThroughTheLoader) {
    const AesLibrary::EncryptBlockFn encrypt = LoadBuiltModule();
    ASSERT_NE(encrypt, nullptr);
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.plaintext);
        const ChallengeKey::Block key = FromHex(v.key);
        ChallengeKey::Block block = FromHex(v.plaintext);
        encrypt(block.data(), key.data());
        EXPECT_EQ(block, FromHex(v.ciphertext));
        EXPECT_EQ(key, FromHex(v.key));  // the key is only read
    }
}

TEST(AesModule, LoaderAnswersNothingWithoutAModuleAndRoutine) {
    // A real shared object that lacks the routine: the C library the test itself runs on.
    Dl_info libc{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::fclose), &libc), 0);
    const std::filesystem::path libcPath = libc.dli_fname;

    struct Case {
        const char* name;
        std::filesystem::path directory;
        std::string fileName;
    };
    const Case cases[] = {
        {"missing file", MIRELO_AES_MODULE_DIR, "libnosuchmodule.so"},
        {"not a shared object", MIRELO_AES_MODULE_DIR, "CMakeCache.txt"},
        {"module without the routine", libcPath.parent_path(), libcPath.filename().string()},
        {"module elsewhere only", std::filesystem::path(MIRELO_AES_MODULE_DIR) / "tests", kModule},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DlopenAesLibrary({c.directory}).Load(c.fileName), nullptr);
    }
}

TEST(AesModule, LoaderGoesOnToTheNextDirectoryWhenOneHoldsNoUsableModule) {
    // An installed tool looks beside itself first, where a file of the module's name may be
    // anything, then in its module directory.
    const auto directory =
        std::filesystem::temp_directory_path() / ("aes-module-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    { std::ofstream(directory / kModule) << "not a shared object"; }
    const AesLibrary::EncryptBlockFn encrypt =
        DlopenAesLibrary({"", directory, MIRELO_AES_MODULE_DIR}).Load(kModule);
    std::filesystem::remove_all(directory);
    ASSERT_NE(encrypt, nullptr);
    const Vector& v = kVectors[0];
    ChallengeKey::Block block = FromHex(v.plaintext);
    encrypt(block.data(), FromHex(v.key).data());
    EXPECT_EQ(block, FromHex(v.ciphertext));
}

TEST(ChallengeKeyStore, AnswersWithTheLoadedRoutineOrLeavesTheChallengeAsRead) {
    const Vector& v = kVectors[0];
    ChallengeKey store;
    store.SetKey(FromHex(v.key));

    ChallengeKey::Block challenge = FromHex(v.plaintext);
    store.Encrypt(challenge);
    EXPECT_EQ(challenge, FromHex(v.plaintext));

    store.SetRoutine(LoadBuiltModule());
    ASSERT_NE(store.Routine(), nullptr);
    store.Encrypt(challenge);
    EXPECT_EQ(challenge, FromHex(v.ciphertext));
}
