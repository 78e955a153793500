/*
 * Builds the attribute database a bootloader-method device shows in application or bootloader
 * mode, says which characteristics each mode holds, and maps a UUID back to the characteristic it
 * names. Services and Offers read the same three settings. Services calls Offers for the
 * bootloader key request, and its other choices mirror the cases in Offers. Identify is static and
 * ignores the mode; whether its result exists in a given mode is a question for Offers.
 */
#include "sim/BootloaderGatt.h"

#include <utility>

#include "sim/BootloaderProfile.h"

namespace mirelo::sim {

namespace {

using Profile = BootloaderProfile;

constexpr uint16_t kPresentationFormat = 0x2904;

// A characteristic with no descriptor beyond its optional CCCD; a caller adds others afterwards,
// as the bootloader's battery level does.
CharacteristicLayout Characteristic(const BleUuid& uuid, uint8_t properties, bool hasCccd = false) {
    CharacteristicLayout characteristic;
    characteristic.uuid = uuid;
    characteristic.properties = properties;
    characteristic.hasCccd = hasCccd;
    return characteristic;
}

// Profile characteristics get 128-bit UUIDs built from a profile id; only the Battery and Generic
// Attribute members use 16-bit ones.
CharacteristicLayout ProfileChar(uint16_t id, uint8_t properties, bool hasCccd = false) {
    return Characteristic(Profile::Uuid(id), properties, hasCccd);
}

}  // namespace

std::vector<ServiceLayout> BootloaderGatt::Services(bool bootloader) const {
    std::vector<ServiceLayout> services;
    // Service Changed comes first in both modes and always has a CCCD, so every database starts
    // with the Generic Attribute service.
    services.push_back(
        {BleUuid::From16(Profile::kGenericAttributeService),
         {Characteristic(BleUuid::From16(Profile::kServiceChanged), PROP_INDICATE, true)}});
    if (bootloader) {
        // Pushed right after Generic Attribute, as in application mode, so the Battery service
        // keeps its position; the level loses notify and its CCCD and gets a presentation format
        // descriptor instead.
        if (m_bootloaderKeepsBattery) {
            CharacteristicLayout level =
                Characteristic(BleUuid::From16(Profile::kBatteryLevel), PROP_READ);
            level.otherDescriptors.push_back(BleUuid::From16(kPresentationFormat));
            services.push_back({BleUuid::From16(Profile::kBatteryService), {level}});
        }
        ServiceLayout ota{Profile::Uuid(Profile::kBootloaderService),
                          {ProfileChar(Profile::kVersion, PROP_READ),
                           ProfileChar(Profile::kCurrentApp, PROP_READ | PROP_WRITE),
                           ProfileChar(Profile::kDataTransfer, PROP_READ | PROP_WRITE),
                           ProfileChar(Profile::kTransferControl, PROP_WRITE | PROP_NOTIFY, true)}};
        // The bootloader key request exists only from OTA version 4; going through Offers keeps
        // layout and access in agreement.
        if (Offers(Char::KeyRequest, true)) {
            ota.characteristics.push_back(ProfileChar(Profile::kKeyRequest, PROP_WRITE));
        }
        services.push_back(ota);
        return services;
    }
    // In application mode the level is notifiable, hence the CCCD that the bootloader's layout
    // replaces.
    services.push_back(
        {BleUuid::From16(Profile::kBatteryService),
         {Characteristic(BleUuid::From16(Profile::kBatteryLevel), PROP_READ | PROP_NOTIFY, true)}});
    // Data transfer is notify-only here, unlike its read-write bootloader form; the last
    // characteristic is the key block request when a key block exists, else the key request,
    // matching Offers.
    services.push_back(
        {Profile::Uuid(Profile::kApplicationService),
         {ProfileChar(Profile::kVersion, PROP_READ),
          ProfileChar(Profile::kCurrentApp, PROP_READ | PROP_WRITE),
          ProfileChar(Profile::kDataTransfer, PROP_NOTIFY, true),
          ProfileChar(m_keyBlock ? Profile::kKeyBlockRequest : Profile::kKeyRequest, PROP_WRITE)}});
    return services;
}

bool BootloaderGatt::Offers(Char which, bool bootloader) const {
    // The default covers Service Changed, Version, Current App and Data Transfer, which both modes
    // hold; Other is never offered.
    switch (which) {
        case Char::BatteryLevel:
            return !bootloader || m_bootloaderKeepsBattery;
        case Char::TransferControl:
            return bootloader;
        case Char::KeyRequest:
            return bootloader ? m_bootloaderOtaVersion >= 4 : !m_keyBlock;
        case Char::KeyBlockRequest:
            return !bootloader && m_keyBlock;
        case Char::Other:
            return false;
        default:
            return true;
    }
}

// 16-bit UUIDs name only Battery Level and Service Changed; any other 16-bit UUID is Other.
BootloaderGatt::Char BootloaderGatt::Identify(const BleUuid& uuid) {
    if (uuid.kind == BleUuid::KIND_16) {
        if (uuid.value16 == Profile::kBatteryLevel) return Char::BatteryLevel;
        if (uuid.value16 == Profile::kServiceChanged) return Char::ServiceChanged;
        return Char::Other;
    }
    const std::pair<uint16_t, Char> profile[] = {
        {Profile::kVersion, Char::Version},
        {Profile::kCurrentApp, Char::CurrentApp},
        {Profile::kDataTransfer, Char::DataTransfer},
        {Profile::kTransferControl, Char::TransferControl},
        {Profile::kKeyRequest, Char::KeyRequest},
        {Profile::kKeyBlockRequest, Char::KeyBlockRequest},
    };
    // Each profile id is turned into its 128-bit UUID and compared; a UUID of another kind, or one
    // matching none of the six ids, falls through to Other.
    for (const auto& [id, which] : profile) {
        if (uuid.kind == BleUuid::KIND_128 && uuid.value128 == Profile::Uuid(id).value128) {
            return which;
        }
    }
    return Char::Other;
}

}  // namespace mirelo::sim
