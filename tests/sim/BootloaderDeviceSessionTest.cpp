/*
 * Walks the simulated bootloader device through a normal session and through its checks on what it
 * is sent. The session runs the application-mode reads and identity requests, then the switch and
 * restart into the bootloader, the challenge, the image transfer and the restart back into the new
 * image. Each test builds a fresh device from a JSON entry with the fixture's Make and drives it
 * with Read, Write and Configure. Answers that the device pushes arrive as notifications, and what
 * it stores shows in the port's dumps as the image bytes with a JSON report. The helpers here
 * build challenge answers with the key the entries name and pull characteristic ids out of a
 * service layout.
 */
#include <gtest/gtest.h>

#include "sim/BootloaderChallenge.h"
#include "sim/BootloaderDeviceTest.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;
using nlohmann::json;

namespace {

// The same sixteen bytes as the "challengeKey" hex text the entries give, so Answer computes what
// the device expects.
const BootloaderChallenge::Block kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
// The identity the device is given. The tests check how each field comes back over the air.
const json kIdentity = {{"address", "11:22:33:44:55:66"},
                        {"crystalTrim", 0x1F},
                        {"identityRoot", "00112233445566778899aabbccddeeff"},
                        {"encryptionRoot", "ffeeddccbbaa99887766554433221100"}};

// Copies the challenge into a zeroed 16-byte block and encrypts it with kKey. The encrypted block,
// as bytes, is the answer written back to the data transfer characteristic.
Bytes Answer(const Bytes& challenge) {
    BootloaderChallenge::Block block{};
    std::copy(challenge.begin(), challenge.end(), block.begin());
    const auto answer = BootloaderChallenge::Encrypt(kKey, block);
    return Bytes(answer->begin(), answer->end());
}

// A 128-bit UUID is reduced to its bytes 12 and 13 read little-endian, so 0x34 and 0x12 there give
// 0x1234. << binds tighter than |, so byte 13 ends up as the high byte.
std::vector<uint16_t> CharacteristicIds(const ServiceLayout& service) {
    std::vector<uint16_t> ids;
    for (const auto& ch : service.characteristics) {
        ids.push_back(
            ch.uuid.kind == BleUuid::KIND_16
                ? ch.uuid.value16
                : static_cast<uint16_t>(ch.uuid.value128[12] | ch.uuid.value128[13] << 8));
    }
    return ids;
}

}  // namespace

TEST_F(BootloaderDeviceTest, RunsAWholeUpgradeFromItsApplicationIntoTheNewImage) {
    Make(json{{"identity", kIdentity},
              {"challengeKey", "000102030405060708090a0b0c0d0e0f"},
              {"expectsEeprom", true}});

    // Application: the tool checks the battery, reads version and position, fetches the
    // identity and switches the device into its bootloader.
    ASSERT_FALSE(m_device->InBootloader());
    EXPECT_EQ(Read(Profile::kBatteryLevel).value, Bytes{90});
    EXPECT_EQ(Read(Profile::kVersion).value, Bytes{5});
    EXPECT_EQ(Read(Profile::kCurrentApp).value, Bytes{1});
    Configure(Profile::kDataTransfer, 1);
    const Identity fromApplication = RequestIdentity();
    // Served fields come back reordered. The address 11:22:33:44:55:66 arrives as 66 55 44 33 22
    // 11 and crystalTrim 0x1F as the little-endian word 1F 00. The identity root 00 11 22 33 …
    // arrives as 11 00 33 22 …, each 16-bit word swapped.
    EXPECT_EQ(fromApplication.address, (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(fromApplication.crystalTrim, (Bytes{0x1F, 0x00}));
    EXPECT_EQ(fromApplication.identityRoot,
              (Bytes{0x11, 0x00, 0x33, 0x22, 0x55, 0x44, 0x77, 0x66, 0x99, 0x88, 0xbb, 0xaa, 0xdd,
                     0xcc, 0xff, 0xee}));
    EXPECT_EQ(fromApplication.encryptionRoot.size(), 16u);
    // The switch takes two writes: current app 0, then key request 0. The device keeps running its
    // application until RestartAndReconnect lets the restart delay pass.
    EXPECT_EQ(Write(Profile::kCurrentApp, {0}).status, 0);
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).status, 0);
    EXPECT_FALSE(m_device->InBootloader()) << "the restart follows the answer";
    RestartAndReconnect();
    EXPECT_EQ(m_port->restarts.back().advertiseAgain, true);
    ASSERT_TRUE(m_device->InBootloader());

    // Bootloader: challenge, version, the other position, the identity again, the image.
    const Bytes challenge = Read(Profile::kDataTransfer).value;
    ASSERT_EQ(challenge.size(), 16u);
    EXPECT_EQ(Write(Profile::kDataTransfer, Answer(challenge)).status, 0);
    EXPECT_EQ(Read(Profile::kVersion).value, Bytes{5});
    EXPECT_EQ(Read(Profile::kCurrentApp).value, Bytes{1});
    // The device ran position 1, so the new image goes to position 2, which it reads back after
    // the final restart.
    EXPECT_EQ(Write(Profile::kCurrentApp, {2}).status, 0);
    Configure(Profile::kTransferControl, 1);
    const Identity fromBootloader = RequestIdentity();
    EXPECT_EQ(fromBootloader, fromApplication);

    const Bytes image = MergedImage(fromBootloader);
    EXPECT_EQ(SendImage(image), 0);
    EXPECT_EQ(Notified(Profile::kTransferControl), std::vector<Bytes>{{4}});
    ASSERT_EQ(m_port->dumps.size(), 1u);
    // chunks counts 20-byte writes rounded up: a 45-byte image gives (45 + 19) / 20 = 3.
    EXPECT_EQ(m_port->dumps[0].first, image);
    EXPECT_EQ(m_port->dumps[0].second, (json{{"method", "bootloader"},
                                             {"outcome", "complete"},
                                             {"bytes", image.size()},
                                             {"chunks", (image.size() + 19) / 20},
                                             {"checksumsValid", true},
                                             {"identityPreserved", true},
                                             {"completedTransfers", 1}}));

    RestartAndReconnect();
    EXPECT_FALSE(m_device->InBootloader());
    EXPECT_EQ(Read(Profile::kCurrentApp).value, Bytes{2});
}

// In every case here, the first service holds only Service Changed with its descriptor and the
// last is the OTA service. A battery service between them exists only in the application. Keyblock
// access offers kKeyBlockRequest instead of kKeyRequest, the bootloader adds kTransferControl, and
// bootloaderOtaVersion 3 drops kKeyRequest there.
TEST_F(BootloaderDeviceTest, OffersTheDatabaseOfItsModeAndKeyAccess) {
    struct Case {
        json entry;
        std::vector<uint16_t> otaCharacteristics;
        bool battery;
    };
    const uint16_t kVersion = Profile::kVersion, kApp = Profile::kCurrentApp,
                   kData = Profile::kDataTransfer, kControl = Profile::kTransferControl;
    const Case cases[] = {
        {json::object(), {kVersion, kApp, kData, Profile::kKeyRequest}, true},
        {{{"keyAccess", "keyblock"}, {"keyDatabase", RepositoryKeyDatabase().string()}},
         {kVersion, kApp, kData, Profile::kKeyBlockRequest},
         true},
        {{{"startMode", "bootloader"}},
         {kVersion, kApp, kData, kControl, Profile::kKeyRequest},
         false},
        {{{"startMode", "bootloader"}, {"bootloaderOtaVersion", 3}},
         {kVersion, kApp, kData, kControl},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        Make(c.entry);
        const auto services = m_device->Services();
        ASSERT_EQ(services.size(), c.battery ? 3u : 2u);
        EXPECT_EQ(CharacteristicIds(services.front()),
                  std::vector<uint16_t>{Profile::kServiceChanged});
        EXPECT_TRUE(services.front().characteristics[0].hasCccd);
        EXPECT_EQ(CharacteristicIds(services.back()), c.otaCharacteristics);
        const uint16_t ota =
            m_device->InBootloader() ? Profile::kBootloaderService : Profile::kApplicationService;
        // The OTA service's UUID follows the mode the device is in, compared on its 128-bit value.
        EXPECT_TRUE(services.back().uuid.value128 == Profile::Uuid(ota).value128);
    }
}

// Sends merged or damaged images to a device that expects an EEPROM image. It checks the status of
// the complete command, the notified transfer status, the two report flags and whether the device
// restarts.
TEST_F(BootloaderDeviceTest, ChecksTheEepromImageItReceived) {
    struct Case {
        const char* name;
        std::function<Bytes(const Identity&)> image;
        uint16_t status;
        json checksumsValid, identityPreserved;
    };
    const auto merged = [this](const Identity& identity) { return MergedImage(identity); };
    // flipWord(n) flips the low bit of byte 2n, the first byte of 16-bit word n, so flipWord(3)
    // changes byte 6 of the header.
    const auto flipWord = [merged](size_t word) {
        return [merged, word](const Identity& identity) {
            Bytes image = merged(identity);
            image[2 * word] ^= 0x01;
            return image;
        };
    };
    const auto unmerged = [this](std::string text) {
        // Builds an image from the sample text alone, so the identity passed in is ignored.
        return [this, text](const Identity&) { return ToolBytes(text, nullptr); };
    };
    // The sample's header has N = 2 key blocks, so its key section starts at word 11.
    const Case cases[] = {
        {"merged", merged, 0, true, true},
        {"header word changed", flipWord(3), 0x82, false, true},
        {"key section word changed", flipWord(11), 0x82, false, true},
        {"identity of another device",
         [merged](Identity identity) {
             identity.address[0] ^= 0x01;
             return merged(identity);
         },
         0x82, true, false},
        {"not merged", unmerged(SampleImage::Eeprom(200, 5)), 0x82, true, false},
        {"flash image", unmerged(SampleImage::Flash(200, 5)), 0x82, false, false},
        {"cut short",
         [merged](const Identity& identity) {
             Bytes image = merged(identity);
             image.resize(40);
             return image;
         },
         0x82, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(json{{"startMode", "bootloader"}, {"expectsEeprom", true}, {"identity", kIdentity}});
        Configure(Profile::kTransferControl, 1);
        const Identity identity = RequestIdentity();
        EXPECT_EQ(SendImage(c.image(identity)), c.status);
        // A good image ends the transfer with status 4 and a corrupted one with 5.
        const uint8_t transferStatus = c.status == 0 ? 4 : 5;
        EXPECT_EQ(Notified(Profile::kTransferControl), std::vector<Bytes>{{transferStatus}});
        ASSERT_EQ(m_port->dumps.size(), 1u);
        const json& report = m_port->dumps[0].second;
        EXPECT_EQ(report["outcome"], c.status == 0 ? "complete" : "corrupted");
        EXPECT_EQ(report["checksumsValid"], c.checksumsValid);
        EXPECT_EQ(report["identityPreserved"], c.identityPreserved);
        m_loop.AdvanceBy(BootloaderDevice::kRestartDelayMs);
        EXPECT_EQ(m_port->restarts.size(), c.status == 0 ? 1u : 0u)
            << "it restarts only into a good image";
    }
}

TEST_F(BootloaderDeviceTest, TakesAnyImageWhenItExpectsNoEeprom) {
    // Without expectsEeprom any bytes pass, even none. Sizes 0 and 45 give 0 and 3 chunks, and the
    // report leaves both check flags null.
    for (const size_t size : {size_t{0}, size_t{45}}) {
        SCOPED_TRACE(size);
        Make(json{{"startMode", "bootloader"}});
        Configure(Profile::kTransferControl, 1);
        Bytes image(size);
        for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i);
        EXPECT_EQ(SendImage(image), 0);
        ASSERT_EQ(m_port->dumps.size(), 1u);
        EXPECT_EQ(m_port->dumps[0].first, image) << "stored in the order written";
        EXPECT_EQ(m_port->dumps[0].second["chunks"], (size + 19) / 20);
        EXPECT_TRUE(m_port->dumps[0].second["checksumsValid"].is_null());
        EXPECT_TRUE(m_port->dumps[0].second["identityPreserved"].is_null());
        EXPECT_EQ(Notified(Profile::kTransferControl), std::vector<Bytes>{{4}});
        RestartAndReconnect();
        EXPECT_FALSE(m_device->InBootloader());
    }
}

// The first answer spends a challenge, right or wrong. Only a fresh challenge read afterwards can
// open the transfer.
TEST_F(BootloaderDeviceTest, StartsATransferOnlyAfterTheRightChallengeAnswer) {
    Make(json{{"startMode", "bootloader"}, {"challengeKey", "000102030405060708090a0b0c0d0e0f"}});
    EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, BootloaderDevice::kStatusNotAuthorised);
    const Bytes first = Read(Profile::kDataTransfer).value;
    Bytes wrong = Answer(first);
    // Flipping every bit of the last byte makes the answer wrong.
    wrong[15] ^= 0xFF;
    EXPECT_EQ(Write(Profile::kDataTransfer, wrong).status, BootloaderDevice::kStatusChallengeWrong);
    EXPECT_EQ(Write(Profile::kDataTransfer, Answer(first)).status,
              BootloaderDevice::kStatusWriteNotPermitted)
        << "a challenge is used up by one answer";
    EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, BootloaderDevice::kStatusNotAuthorised);

    const Bytes second = Read(Profile::kDataTransfer).value;
    EXPECT_NE(second, first);
    EXPECT_EQ(Write(Profile::kDataTransfer, Answer(second)).status, 0);
    EXPECT_EQ(Read(Profile::kDataTransfer).value, Bytes{}) << "no further challenge once answered";
    EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, 0);

    // A new connection must answer a new challenge.
    m_port->Disconnect(0x13);
    m_port->Connect();
    EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, BootloaderDevice::kStatusNotAuthorised);
}

TEST_F(BootloaderDeviceTest, WithoutAChallengeKeyItHasNoChallenge) {
    // With challengeKey null, the data transfer reads empty and refuses a 16-byte answer, and the
    // transfer opens at once.
    Make(json{{"startMode", "bootloader"}, {"challengeKey", nullptr}});
    EXPECT_EQ(Read(Profile::kDataTransfer).value, Bytes{});
    EXPECT_EQ(Write(Profile::kDataTransfer, Bytes(16)).status,
              BootloaderDevice::kStatusWriteNotPermitted);
    EXPECT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
}

TEST_F(BootloaderDeviceTest, ServesItsIdentityFromTheKeyBlockOfEachVersion) {
    SimKeyDatabase database;
    std::string error;
    ASSERT_TRUE(database.Load(RepositoryKeyDatabase(), error)) << error;
    // Reads the identity through key-block requests for versions 1 to 3, with the layout taken
    // from the repository key database.
    for (const uint16_t version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        Make(json{{"keyAccess", "keyblock"},
                  {"keyBlockVersion", version},
                  {"keyDatabase", RepositoryKeyDatabase().string()},
                  {"identity", kIdentity}});
        Configure(Profile::kDataTransfer, 1);
        // Packs the offset and the byte count as two little-endian 16-bit words: offset 0x0102
        // with 4 bytes gives {02, 01, 04, 00}. Returns the last data transfer notification.
        const auto request = [&](uint16_t offset, uint16_t bytes) {
            const auto status =
                Write(Profile::kKeyBlockRequest,
                      {uint8_t(offset), uint8_t(offset >> 8), uint8_t(bytes), uint8_t(bytes >> 8)})
                    .status;
            EXPECT_EQ(status, 0);
            return Notified(Profile::kDataTransfer).back();
        };
        // Offset 0 holds the key-block version, returned as a 2-byte little-endian word.
        EXPECT_EQ(request(0, 2), (Bytes{uint8_t(version), 0}));
        const std::pair<const char*, Bytes> expected[] = {
            {"bdaddr", {0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
            {"crystal_ftrim", {0x1F, 0x00}},
            {"identity_root",
             {0x11, 0x00, 0x33, 0x22, 0x55, 0x44, 0x77, 0x66, 0x99, 0x88, 0xbb, 0xaa, 0xdd, 0xcc,
              0xff, 0xee}},
            {"encryption_root",
             {0xee, 0xff, 0xcc, 0xdd, 0xaa, 0xbb, 0x88, 0x99, 0x66, 0x77, 0x44, 0x55, 0x22, 0x33,
              0x00, 0x11}},
        };
        // end becomes the highest offset + length among the version's keys. Each key is read as
        // length * 2 bytes.
        uint16_t end = 0;
        for (const auto& key : *database.Keys(version)) {
            end = std::max<uint16_t>(end, key.offset + key.length);
            for (const auto& [name, bytes] : expected) {
                if (key.name == name) {
                    EXPECT_EQ(request(key.offset, key.length * 2), bytes) << name;
                }
            }
        }
        // A request that starts one before end and asks for 4 bytes runs past the block and gets
        // kStatusInvalidOffset. A 3-byte request lacks the high byte of its length and gets
        // kStatusInvalidLength.
        EXPECT_EQ(Write(Profile::kKeyBlockRequest, {uint8_t(end - 1), 0, 4, 0}).status,
                  BootloaderDevice::kStatusInvalidOffset);
        EXPECT_EQ(Write(Profile::kKeyBlockRequest, {0, 0, 2}).status,
                  BootloaderDevice::kStatusInvalidLength);

        // Without the OTA mode command, the switch itself restarts it into its bootloader.
        EXPECT_EQ(Write(Profile::kCurrentApp, {0}).status, 0);
        RestartAndReconnect();
        EXPECT_TRUE(m_device->InBootloader());
    }
}

TEST_F(BootloaderDeviceTest, AnswersMalformedAndUnexpectedRequests) {
    struct Case {
        json entry;
        uint16_t characteristic;
        Bytes value;
        uint16_t status;
    };
    const json boot = {{"startMode", "bootloader"}};
    // Each row is one write to a fresh device. Unknown values get kStatusValueNotAllowed and a
    // 2-byte key request gets kStatusInvalidLength. Characteristics absent in the current mode get
    // kStatusInvalidHandle, and data or complete writes with no transfer running get
    // kStatusWriteNotPermitted.
    const Case cases[] = {
        {json::object(), Profile::kKeyRequest, {3}, BootloaderDevice::kStatusValueNotAllowed},
        {json::object(), Profile::kKeyRequest, {1, 0}, BootloaderDevice::kStatusInvalidLength},
        {json::object(), Profile::kCurrentApp, {1}, BootloaderDevice::kStatusValueNotAllowed},
        {json::object(), Profile::kDataTransfer, {1}, BootloaderDevice::kStatusWriteNotPermitted},
        {json::object(), Profile::kTransferControl, {2}, BootloaderDevice::kStatusInvalidHandle},
        {boot, Profile::kCurrentApp, {0}, BootloaderDevice::kStatusValueNotAllowed},
        {boot, Profile::kCurrentApp, {3}, BootloaderDevice::kStatusValueNotAllowed},
        {boot, Profile::kTransferControl, {3}, BootloaderDevice::kStatusValueNotAllowed},
        {boot, Profile::kTransferControl, {4}, BootloaderDevice::kStatusWriteNotPermitted},
        {boot, Profile::kKeyBlockRequest, {0, 0, 2, 0}, BootloaderDevice::kStatusInvalidHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump() + " " + std::to_string(c.characteristic));
        Make(c.entry);
        EXPECT_EQ(Write(c.characteristic, c.value).status, c.status);
    }
    // In the bootloader the battery characteristic doesn't exist and transfer control can't be
    // read. Asking for OTA mode is accepted without a restart.
    Make(boot);
    EXPECT_EQ(Read(Profile::kBatteryLevel).status, BootloaderDevice::kStatusInvalidHandle);
    EXPECT_EQ(Read(Profile::kTransferControl).status, BootloaderDevice::kStatusReadNotPermitted);
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).status, 0) << "already in its bootloader";
    m_loop.AdvanceBy(10 * BootloaderDevice::kRestartDelayMs);
    EXPECT_TRUE(m_port->restarts.empty());
}

TEST_F(BootloaderDeviceTest, ReportsTheValuesItIsGiven) {
    // Battery 0 means low; positions other than 1 and 2 are reported as they are.
    for (const int position : {0, 3}) {
        // otaVersion sets the byte that the version characteristic reads.
        Make(json{{"batteryLevel", 0}, {"appPosition", position}, {"otaVersion", 3}});
        EXPECT_EQ(Read(Profile::kBatteryLevel).value, Bytes{0});
        EXPECT_EQ(Read(Profile::kCurrentApp).value, Bytes{uint8_t(position)});
        EXPECT_EQ(Read(Profile::kVersion).value, Bytes{3});
    }
}

TEST_F(BootloaderDeviceTest, IndicatesServiceChangedAfterARestart) {
    Make(json::object());
    Configure(Profile::kServiceChanged, 2);
    EXPECT_TRUE(Notified(Profile::kServiceChanged).empty());
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).status, 0);
    RestartAndReconnect();
    // Writing 2 to the Service Changed descriptor gave nothing before the restart. After it, even
    // when written twice, exactly one indication arrives: the handle range 0x0001 to 0xFFFF in
    // little-endian bytes.
    Configure(Profile::kServiceChanged, 2);
    Configure(Profile::kServiceChanged, 2);
    EXPECT_EQ(Notified(Profile::kServiceChanged), (std::vector<Bytes>{{0x01, 0x00, 0xFF, 0xFF}}));
}
