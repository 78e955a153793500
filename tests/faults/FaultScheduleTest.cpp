// Random fault schedules over whole upgrades: for each seed a random fleet with fault knobs, a
// random image and random operator and automation actions, played on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "faults/FaultScheduleRunner.h"

using namespace mirelo::test;

namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Plays the schedule of `seed`; a failure shows the schedule and how to replay it alone.
void PlaySeed(uint64_t seed) {
    const FaultSchedule schedule = FaultSchedule::Generate(seed);
    const bool verbose = std::getenv("MIRELO_FAULT_VERBOSE") != nullptr;
    if (verbose) std::cout << schedule.Describe() << std::flush;
    const auto start = std::chrono::steady_clock::now();
    const auto findings = FaultScheduleRunner(schedule).Play();
    if (verbose) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::cout << "seed " << seed << " took " << took.count() << " s\n";
    }
    if (findings.empty()) return;
    std::string text;
    for (const auto& finding : findings) text += "  " + finding + "\n";
    ADD_FAILURE() << "seed " << seed << ":\n"
                  << text << schedule.Describe() << "replay: MIRELO_FAULT_FIRST_SEED=" << seed
                  << " MIRELO_FAULT_SEEDS=1 fault_tests --gtest_filter=FaultSchedule.RandomSeeds";
}

// Seeds that once found a fault, kept so that it stays mended.
const uint64_t kRegressionSeeds[] = {
    5,      // Abort before the device opened its VM upgrade connection waited for ever
    7,      // Abort while waiting for a VM device that never came back after its reboot
    27,     // closing the window during a run left the working copy behind
    29,     // a bootloader device that refused the image kept the link: no way back to idle
    45,     // speed 0, passkey security: the repeated refused requests froze virtual time
    50,     // AT+SCAN during a run cleared the device list
    903,    // speed 0, a write refused with status 5 at every try froze virtual time
    919,    // Abort while a VM device left the closing of its upgrade connection unanswered
    1583,   // a bootloader device that took its image but never restarted kept the link
    2341,   // Abort while the complete command awaited its answer was reported OK
    2740,   // AT+DEBOND removed the selected row during a run: Update stayed enabled after it
    3081,   // speed 0: a device dropping the link at every switch to its bootloader was switched
            // for ever
    3440,   // the PC slept while the tool started: the test took it for a tool that never started
    5082,   // closing the window with Yes while the link was being set up: the run went on
    7922,   // speed 0: the link's end after an abort's outcome brought a second outcome
    8584,   // a bootloader device that refused a data write kept the link after CANCELLED
    9177,   // a run asked for during the wait for a restart cut the wait short: link kept
    10511,  // Abort after the device confirmed an abort of its own but never closed
    14278,  // a suspend while a VM device restarted after the transfer: the run waited for ever
    17160,  // a bootloader device said "complete" in the middle of the data: reported OK
    28165,  // closing the window after ABORTED while the link was still up: no UPGRADER_IDLE
    47360,  // a slow run ended just before the test's budget: its restart wait was taken for a
            // link kept for good
    55287,  // a suspend while the complete command awaited its answer: reported OK
    91294,  // speed 0: a transfer status 6 with a write in flight: ABORTED, then OK
};

}  // namespace

TEST(FaultSchedule, RegressionSeeds) {
    for (const uint64_t seed : kRegressionSeeds) PlaySeed(seed);
}

// MIRELO_FAULT_SEEDS (default 100) seeds from MIRELO_FAULT_FIRST_SEED (default 1).
TEST(FaultSchedule, RandomSeeds) {
    const uint64_t first = FromEnvironment("MIRELO_FAULT_FIRST_SEED", 1);
    const uint64_t count = FromEnvironment("MIRELO_FAULT_SEEDS", 100);
    for (uint64_t seed = first; seed < first + count; ++seed) PlaySeed(seed);
}
