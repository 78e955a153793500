#pragma once

#include <cstdint>

namespace mirelo {

// The main window's controls, by the ids the view and the controller share.
enum ControlId : int {
    IDC_SELECT_IMAGE = 1000,
    IDC_IMAGE_PATH = 1001,
    IDC_KEY = 1002,
    IDC_SCAN = 1003,
    IDC_REMOVE_PAIRING = 1004,
    IDC_DEVICE_LIST = 1005,
    IDC_UPDATE = 1006,
    IDC_PROGRESS = 1007,
    IDC_MIN_VOLTAGE = 1008,
    IDC_ABOUT = 1010,
    IDC_GENERATE_KEY = 1013,
    IDC_CHALLENGE_RESPONSE = 1014,
    IDC_MITM = 1015,
    IDC_LOG = 1018,
};

// Commands of the log box's context menu.
enum LogMenuCommand : uint32_t {
    ID_LOG_CLEAR = 32773,
    ID_LOG_TO_FILE = 32774,
    ID_LOG_SELECT_ALL = 32775,
};

// Timers of the controller on the loop (the engine timer is ENGINE_TIMER_ID).
constexpr uint32_t LOG_TIMER_ID = 1;
constexpr uint32_t CONNECT_TIMER_ID = 10211;
// The wait after a resume before the host is started again.
constexpr uint32_t RESUME_TIMER_ID = 10213;
// The wait for a device to restart on its own after it took its new image.
constexpr uint32_t RESTART_WAIT_TIMER_ID = 10214;
// The engine timer of a check after an update (DeviceCheck).
constexpr uint32_t CHECK_TIMER_ID = 10215;

}  // namespace mirelo
