// The numbers GetState reports while each value write of a run is in flight: the controller
// and the tests read them, so they stay what they were, the switch's write and the
// bootloader's position write both under ST_SET_APP_POSITION.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "engine/bootloader/FakeBootloaderFixture.h"

namespace mirelo::test {
namespace {

using ::testing::ElementsAre;

class StateNumbersTest : public FakeBootloaderTest {
public:
    void SetUp() override {
        FakeBootloaderTest::SetUp();
        peer.onWrite = [this, behave = peer.onWrite](
                           uint16_t handle, const std::vector<uint8_t>& data, uint16_t status) {
            states.push_back(driver.Engine()->GetState());
            behave(handle, data, status);
        };
    }

    std::vector<uint32_t> states;
};

TEST_F(StateNumbersTest, ByNumberedRequestThroughTheSwitchTheBootloaderAndTheTransfer) {
    Connect();
    EXPECT_THAT(states,
                ElementsAre(CVornikOTA::ST_READ_ADDRESS, CVornikOTA::ST_READ_CRYSTAL_TRIM,
                            CVornikOTA::ST_READ_IDENTITY_ROOT, CVornikOTA::ST_READ_ENCRYPTION_ROOT,
                            CVornikOTA::ST_SET_APP_POSITION, CVornikOTA::ST_SET_OTA_MODE,
                            // in the bootloader
                            CVornikOTA::ST_SET_APP_POSITION, CVornikOTA::ST_READ_ADDRESS,
                            CVornikOTA::ST_READ_CRYSTAL_TRIM, CVornikOTA::ST_READ_IDENTITY_ROOT,
                            CVornikOTA::ST_READ_ENCRYPTION_ROOT, CVornikOTA::ST_START_TRANSFER,
                            CVornikOTA::ST_TRANSFERRING, CVornikOTA::ST_TRANSFER_COMPLETE));
}

TEST_F(StateNumbersTest, FromTheKeyBlockUpToTheSwitch) {
    peer.shape.keyRequest = false;
    peer.shape.keyBlock = true;
    comesBack = false;
    Connect();
    EXPECT_THAT(
        states,
        ElementsAre(CVornikOTA::ST_KEY_BLOCK_VERSION, CVornikOTA::ST_KEY_BLOCK_ADDRESS,
                    CVornikOTA::ST_KEY_BLOCK_CRYSTAL_TRIM, CVornikOTA::ST_KEY_BLOCK_IDENTITY_ROOT,
                    CVornikOTA::ST_KEY_BLOCK_ENCRYPTION_ROOT, CVornikOTA::ST_SET_APP_POSITION));
}

}  // namespace
}  // namespace mirelo::test
