// The GATT side: the database from bluetoothd's objects, reads, writes, notifications, and the
// device's cached database going stale.

#include <algorithm>

#include "bluez/BluezErrors.h"
#include "bluez/BluezHost.h"
#include "bluez/BluezSession.h"
#include "bluez/GattPath.h"
#include "core/EventBus.h"

namespace mirelo::bluez {

namespace {

// Kind carried by each WriteConfirm for a characteristic or descriptor value write, whether
// refused locally or answered by bluetoothd; configuration writes report the kind below instead.
constexpr uint16_t kValueWriteKind = 45;
constexpr uint16_t kConfigurationWriteKind = 46;
// Status reported when the link has no database yet or the handle maps to no characteristic or
// descriptor path in it.
constexpr uint16_t kAttInvalidHandle = 0x01;
constexpr uint16_t kCccdEnabledBits = 0x3;  // notifications, indications
// The ATT Write Request header: a value longer than the MTU less these bytes goes out from
// bluetoothd as a prepare/execute long write, which the devices do not expect.
constexpr uint16_t kAttHeaderBytes = 3;

using Options = std::map<std::string, sdbus::Variant>;

// Whether `now` holds a service of `before` at the same handles with the same UUID: bluetoothd
// keeps such a service from its cache and does not read its characteristics again. The Generic
// Attribute service, whose layout the devices never change, does not count.
bool KeepsCachedServices(const std::vector<ServiceRecord>& now,
                         const std::vector<ServiceRecord>& before) {
    constexpr uint16_t kGenericAttributeService = 0x1801;
    // The UUIDs are compared for equality through the strict order: two UUIDs are equal when
    // neither is less than the other.
    const BleUuidOrder less;
    return std::any_of(now.begin(), now.end(), [&](const ServiceRecord& service) {
        if (service.uuid.kind == BleUuid::KIND_16 &&
            service.uuid.value16 == kGenericAttributeService) {
            return false;
        }
        // An old service matches only when the start handle, the end handle and the UUID all
        // agree; the same UUID moved to other handles does not count.
        return std::any_of(before.begin(), before.end(), [&](const ServiceRecord& old) {
            return old.startHandle == service.startHandle && old.endHandle == service.endHandle &&
                   !less(old.uuid, service.uuid) && !less(service.uuid, old.uuid);
        });
    });
}

}  // namespace

// --- the database ---

int BluezHost::VornikBleClientDiscoverDatabase(uint32_t connectionId) {
    // Returns 0 for an unknown connection; otherwise 1, and the result comes later as a
    // DatabaseDiscovered report from CheckSettles.
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    link->discoverWanted = true;
    link->rereadAsked = false;
    // Clearing the held database also clears the basis for stale detection: until a new database
    // is stored, OnGattObjectsChanged drops nothing.
    link->database.reset();
    link->staleHandled = false;
    // A fresh settle per discovery, built from the quiet time and the longest wait in the
    // settings, so that the timing of an earlier discovery does not carry over.
    link->settle = GattSettle(m_settings.gattQuietMs, m_settings.gattMaxWaitMs);
    const Properties* device = InterfaceOf(m_session->objects, link->devicePath, kDeviceInterface);
    // If ServicesResolved is not yet true, settling is not started here, and CheckSettles skips
    // the link until something starts it.
    if (device && PropertyOf<bool>(*device, "ServicesResolved") == true) BeginSettle(*link);
    return 1;
}

void BluezHost::BeginSettle(Link& link) {
    // ServicesResolved may come before every object is exported: read them all again, then
    // follow what comes and goes until the set is stable.
    link.rereadAsked = true;
    // The id is captured rather than the Link, because the link may have ended by the time the
    // reply comes; the reply looks it up again.
    const uint32_t id = link.id;
    Send(
        [&] {
            Proxy("/")
                .callMethodAsync("GetManagedObjects")
                .onInterface("org.freedesktop.DBus.ObjectManager")
                .uponReplyInvoke([this, id](const sdbus::Error* error, ObjectTree objects) {
                    Link* current = FindLink(id);
                    // A reply for a link that ended, or whose discovery was already judged or
                    // reset, is ignored.
                    if (!current || !current->discoverWanted) return;
                    // On an error the older object tree stays, but settling still starts so that
                    // the discovery ends with a verdict instead of waiting for ever.
                    if (!error) m_session->objects = std::move(objects);
                    current->settle.Start(m_loop.Now());
                });
        },
        [this, id](const sdbus::Error&) {
            // A call that could not be sent also starts settling, for the same reason.
            if (Link* current = FindLink(id)) current->settle.Start(m_loop.Now());
        });
}

void BluezHost::OnGattObjectsChanged(Link& link) {
    // During discovery every change of the device's objects restarts the quiet period that the
    // settle measures.
    if (link.discoverWanted) {
        link.settle.Changed(m_loop.Now());
        return;
    }
    const Properties* device = InterfaceOf(m_session->objects, link.devicePath, kDeviceInterface);
    const bool connected = device && PropertyOf<bool>(*device, "Connected") == true;
    // After discovery, a change while connected with a database held means bluetoothd has read the
    // device anew; a change on a link that is going down is not treated as stale.
    if (link.database && connected) DropStaleDatabase(link);
}

void BluezHost::CheckSettles() {
    if (!m_session) return;
    for (auto& [id, link] : m_session->links) {
        if (!link->discoverWanted || !link->settle.Started()) continue;
        // The database is rebuilt from the whole object tree on each check, so objects exported
        // late are seen on the next pass.
        GattDatabase database = BuildGattDatabase(m_session->objects, link->devicePath);
        const auto verdict = link->settle.Judge(m_loop.Now(), database.complete);
        if (verdict == GattSettle::Verdict::Wait) continue;
        // Once the verdict is anything but Wait, the discovery is over for this link and is
        // reported exactly once.
        link->discoverWanted = false;
        const bool usable = database.complete;
        // An incomplete database is reported with kAttUnlikelyError and no services; the report
        // copies the services before the database is moved into the link below.
        DatabaseDiscovered report{usable ? uint16_t{0} : kAttUnlikelyError,
                                  usable ? database.services : std::vector<ServiceRecord>{}};
        if (usable) {
            const auto ended = m_session->endedLinks.find(link->devicePath);
            // The database may be cached only when bluetoothd caches this device, an earlier link
            // to the same path ended, and KeepsCachedServices finds a service at the same handles
            // with the same UUID.
            link->mayBeCached = CachesDatabaseOf(link->devicePath) &&
                                ended != m_session->endedLinks.end() &&
                                KeepsCachedServices(database.services, ended->second);
            link->database = std::move(database);
            LogMtu(*link);
        }
        Report(HostMessageType::DatabaseDiscovered, std::move(report));
    }
}

void BluezHost::LogMtu(Link& link) {
    // Logs once per link: the first characteristic with a usable MTU property gives it, for
    // example MTU 247 gives writes of up to 244 bytes.
    if (link.mtuLogged) return;
    for (const auto& [handle, path] : link.database->characteristicPaths) {
        const Properties* properties =
            InterfaceOf(m_session->objects, path, kCharacteristicInterface);
        const auto mtu = properties ? PropertyOf<uint16_t>(*properties, "MTU") : std::nullopt;
        // A missing MTU, or one below the header size, is skipped so that the unsigned subtraction
        // in the message cannot wrap.
        if (!mtu || *mtu < kAttHeaderBytes) continue;
        link.mtuLogged = true;
        PostLog("ATT MTU of the link: " + std::to_string(*mtu) + " bytes (writes of up to " +
                    std::to_string(*mtu - kAttHeaderBytes) + " bytes).",
                LOG_INFO);
        return;
    }
}

bool BluezHost::DatabaseMayBeCached(uint32_t connectionId) {
    const Link* link = FindLink(connectionId);
    return link && link->database && link->mayBeCached;
}

void BluezHost::DropStaleDatabase(Link& link) {
    // The device's objects changed under a database the tool already holds: bluetoothd served
    // its cache for a device whose database had changed (after a restart into the bootloader or
    // into new firmware) and has since read it anew. The link ends so that the tool connects
    // and discovers again; an unpaired device also loses its cache, a paired one keeps its
    // pairing.
    if (link.staleHandled) return;
    // The flag stops repeated disconnects or removals while more object changes arrive;
    // VornikBleClientDiscoverDatabase clears it again.
    link.staleHandled = true;
    const std::string path = link.devicePath;
    if (IsPaired(path)) {
        Fire(path, kDeviceInterface, "Disconnect");
        return;
    }
    // The outcome of the removal is ignored; the link's end is left to the device's removal.
    RemoveDevice(path, [](const sdbus::Error*) {});
}

// --- reads and writes ---

BluezHost::Link* BluezHost::Current(uint32_t connectionId, uint64_t generation) {
    Link* link = FindLink(connectionId);
    // VornikBleHostCancel raises every link's generation, so replies and retries started before a
    // cancel find no current link and drop out.
    return link && link->generation == generation ? link : nullptr;
}

int BluezHost::VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) {
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    // The read is tied to the current generation; the answer comes as a ReadConfirm.
    Read(connectionId, link->generation, handle);
    return 1;
}

bool BluezHost::RetryInProgress(uint32_t attempt) const {
    // Attempts count from 0: with a limit of 3, attempts 0 and 1 are retried and attempt 2 is
    // final, giving three tries; a limit of 0 or 1 means no retry.
    return attempt + 1 < m_settings.inProgressRetryLimit;
}

uint16_t BluezHost::Refusal(Link& link, uint16_t status, bool read) {
    // ReadNotPermitted counts as a security refusal only for reads.
    const bool security = status == kAttInsufficientAuthentication ||
                          status == kAttInsufficientEncryption ||
                          (read && status == kAttReadNotPermitted);
    // Any other status, success included, resets the run of refusals, so only consecutive refusals
    // count.
    if (!security) {
        link.securityRefusals = 0;
        return status;
    }
    // With a limit of 2, the first two refusals pass their status through; the third logs once and
    // becomes kAttInsufficientAuthorization, and later ones return that without logging.
    if (++link.securityRefusals <= m_settings.securityRefusalLimit) return status;
    if (link.securityRefusals == m_settings.securityRefusalLimit + 1) {
        PostLog(
            "The device keeps refusing the request for lack of security; bluetoothd "
            "could not pair with it. Remove the pairing on both sides and try again.",
            LOG_ERROR);
    }
    return kAttInsufficientAuthorization;
}

void BluezHost::Read(uint32_t connectionId, uint64_t generation, uint16_t handle,
                     uint32_t attempt) {
    Link& link = *FindLink(connectionId);
    std::string path;
    const char* interface = kCharacteristicInterface;
    // Characteristic handles are looked up first, then descriptor handles; with no database or an
    // unknown handle the path stays empty.
    if (link.database) {
        if (const auto found = link.database->characteristicPaths.find(handle);
            found != link.database->characteristicPaths.end()) {
            path = found->second;
        } else if (const auto descriptor = link.database->descriptorPaths.find(handle);
                   descriptor != link.database->descriptorPaths.end()) {
            path = descriptor->second;
            interface = kDescriptorInterface;
        }
    }
    if (path.empty()) {
        Report(HostMessageType::ReadConfirm,
               ReadConfirm{kAttInvalidHandle, connectionId, handle, {}});
        return;
    }
    const bool characteristic = interface == kCharacteristicInterface;
    // Only characteristic reads are counted, per path, so that OnCharacteristicChanged holds back
    // Value changes that arrive while a read is outstanding.
    if (characteristic) ++link.readsOutstanding[path];
    const auto answer = [this, connectionId, generation, handle, path, characteristic, attempt](
                            const sdbus::Error* error, std::vector<uint8_t> value) {
        Link* current = FindLink(connectionId);
        std::vector<std::vector<uint8_t>> held;
        // The count drops even for a stale generation, keeping it balanced; held values are
        // released only when the last outstanding read of the path answers.
        if (current && characteristic && --current->readsOutstanding[path] == 0) {
            current->readsOutstanding.erase(path);
            held = std::move(current->heldValues[path]);
            current->heldValues.erase(path);
        }
        // After a cancel the held values are dropped together with the answer.
        if (!current || current->generation != generation) return;
        // bluetoothd announces the value it read as a change of Value: that one is no
        // notification. The others that came meanwhile are, and they came first.
        if (!error) {
            // Only one matching copy is removed: held {A, B, A} with a read value A reports B and
            // A as notifications, then the ReadConfirm.
            const auto echo = std::find(held.begin(), held.end(), value);
            if (echo != held.end()) held.erase(echo);
        }
        for (auto& notified : held) {
            Report(HostMessageType::ValueNotification,
                   ValueNotification{handle, std::move(notified)});
        }
        if (error) {
            const GattFailure failure = GattFailureOf(error->getName(), error->getMessage());
            // A retryable failure is tried again after the retry delay, but only while the link
            // and its generation are still current.
            if (failure.retry && RetryInProgress(attempt)) {
                Later(m_settings.inProgressRetryMs,
                      [this, connectionId, generation, handle, attempt] {
                          if (Current(connectionId, generation)) {
                              Read(connectionId, generation, handle, attempt + 1);
                          }
                      });
                return;
            }
            // A retryable failure with no retries left is reported as kAttUnlikelyError.
            const uint16_t status = failure.retry ? kAttUnlikelyError : failure.status;
            Report(HostMessageType::ReadConfirm,
                   ReadConfirm{Refusal(*current, status, true), connectionId, handle, {}});
            return;
        }
        current->securityRefusals = 0;
        Report(HostMessageType::ReadConfirm,
               ReadConfirm{0, connectionId, handle, std::move(value)});
    };
    Send(
        [&] {
            Proxy(path)
                .callMethodAsync("ReadValue")
                .onInterface(interface)
                .withArguments(Options{})
                .uponReplyInvoke(answer);
        },
        [answer](const sdbus::Error& error) { answer(&error, {}); });
}

int BluezHost::VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle,
                                                   int /*reserved*/, uint16_t length,
                                                   const uint8_t* data) {
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    // A null data pointer gives an empty value whatever the length says.
    Write(connectionId, link->generation, handle,
          data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>());
    return 1;
}

void BluezHost::Write(uint32_t connectionId, uint64_t generation, uint16_t handle,
                      std::vector<uint8_t> value, uint32_t attempt) {
    Link& link = *FindLink(connectionId);
    std::string path;
    const char* interface = kCharacteristicInterface;
    Options options;
    if (link.database) {
        if (const auto found = link.database->characteristicPaths.find(handle);
            found != link.database->characteristicPaths.end()) {
            path = found->second;
            // Only characteristic writes get this option; descriptor writes go with no options.
            options["type"] = sdbus::Variant(std::string("request"));  // with response
        } else if (const auto descriptor = link.database->descriptorPaths.find(handle);
                   descriptor != link.database->descriptorPaths.end()) {
            path = descriptor->second;
            interface = kDescriptorInterface;
        }
    }
    if (path.empty()) {
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kValueWriteKind, kAttInvalidHandle, connectionId, handle});
        return;
    }
    if (const Properties* properties = InterfaceOf(m_session->objects, path, interface)) {
        const auto mtu = PropertyOf<uint16_t>(*properties, "MTU");
        // A value longer than the MTU less the header is refused before sending: with MTU 23 at
        // most 20 bytes go out, and 21 are refused with kAttInvalidValueLength; with no MTU
        // property nothing is checked.
        if (mtu && *mtu >= kAttHeaderBytes &&
            value.size() > static_cast<size_t>(*mtu - kAttHeaderBytes)) {
            PostLog("A write of " + std::to_string(value.size()) +
                        " bytes does not fit the link's ATT MTU of " + std::to_string(*mtu) +
                        " bytes; it was not sent.",
                    LOG_ERROR);
            Report(HostMessageType::WriteConfirm,
                   WriteConfirm{kValueWriteKind, kAttInvalidValueLength, connectionId, handle});
            return;
        }
    }
    // The value is captured by copy so that a retry can send it again.
    const auto answer = [this, connectionId, generation, handle, value,
                         attempt](const sdbus::Error* error) {
        Link* current = Current(connectionId, generation);
        if (!current) return;
        uint16_t status = 0;
        if (error) {
            const GattFailure failure = GattFailureOf(error->getName(), error->getMessage(), true);
            if (failure.retry && RetryInProgress(attempt)) {
                Later(m_settings.inProgressRetryMs,
                      [this, connectionId, generation, handle, value, attempt] {
                          if (Current(connectionId, generation))
                              Write(connectionId, generation, handle, value, attempt + 1);
                      });
                return;
            }
            status = failure.retry ? kAttUnlikelyError : failure.status;
        }
        // Refusal runs on success too, where status 0 resets the run of security refusals.
        status = Refusal(*current, status, false);
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kValueWriteKind, status, connectionId, handle});
    };
    Send(
        [&] {
            Proxy(path)
                .callMethodAsync("WriteValue")
                .onInterface(interface)
                .withArguments(value, options)
                .uponReplyInvoke(answer);
        },
        [answer](const sdbus::Error& error) { answer(&error); });
}

// --- configuration writes and notifications ---

int BluezHost::VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                                 uint16_t valueHandle, uint16_t value) {
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    // bluetoothd refuses writes to a CCCD: StartNotify writes it (notification or indication,
    // as the characteristic offers) and StopNotify clears it.
    std::string characteristic;
    if (link->database) {
        const auto found = link->database->characteristicPaths.find(valueHandle);
        const auto cccd = link->database->descriptorPaths.find(cccdHandle);
        // The CCCD must be a descriptor object below the characteristic of valueHandle; otherwise
        // the configuration write is refused with kAttInvalidHandle.
        if (found != link->database->characteristicPaths.end() &&
            cccd != link->database->descriptorPaths.end() && IsBelow(cccd->second, found->second)) {
            characteristic = found->second;
        }
    }
    if (characteristic.empty()) {
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kConfigurationWriteKind, kAttInvalidHandle, connectionId, cccdHandle});
        // The call itself is accepted (1): the refusal arrives as a WriteConfirm like any other
        // result.
        return 1;
    }
    Configure(connectionId, link->generation, cccdHandle, characteristic,
              (value & kCccdEnabledBits) != 0);
    return 1;
}

void BluezHost::Configure(uint32_t connectionId, uint64_t generation, uint16_t cccdHandle,
                          std::string characteristic, bool enable, uint32_t attempt) {
    Link& link = *FindLink(connectionId);
    // Notifications count from the request on: the device may send one before the answer.
    if (enable) {
        link.notifying.insert(characteristic);
    } else {
        link.notifying.erase(characteristic);
    }
    // Reads Notifying from the object tree each time it is called, not when the lambda is made.
    const auto notifying = [this, characteristic] {
        const Properties* properties =
            InterfaceOf(m_session->objects, characteristic, kCharacteristicInterface);
        return properties && PropertyOf<bool>(*properties, "Notifying") == true;
    };
    const auto answer = [this, connectionId, generation, cccdHandle, characteristic, enable,
                         notifying, attempt](const sdbus::Error* error) {
        Link* current = Current(connectionId, generation);
        if (!current) return;
        uint16_t status = 0;
        if (error) {
            const GattFailure failure = GattFailureOf(error->getName(), error->getMessage());
            // bluetoothd answers InProgress to a second StartNotify of the same client.
            if (failure.retry && !(enable && notifying()) && RetryInProgress(attempt)) {
                Later(m_settings.inProgressRetryMs, [this, connectionId, generation, cccdHandle,
                                                     characteristic, enable, attempt] {
                    if (Current(connectionId, generation)) {
                        Configure(connectionId, generation, cccdHandle, characteristic, enable,
                                  attempt + 1);
                    }
                });
                return;
            }
            // Turning off what is not on (StopNotify without a session) leaves it off: done.
            if (enable && !(failure.retry && notifying())) {
                status = failure.retry ? kAttUnlikelyError : failure.status;
            }
        }
        // Only enables go through Refusal, so a disable never moves the run of security refusals.
        if (enable) status = Refusal(*current, status, false);
        if (status == 0 && enable && !notifying()) {
            // Confirmed once Notifying turns true.
            current->awaitNotifying[characteristic] = cccdHandle;
            return;
        }
        // A failed enable removes the characteristic from the notifying set, so later Value
        // changes are not reported.
        if (status != 0 && enable) current->notifying.erase(characteristic);
        Report(HostMessageType::WriteConfirm,
               WriteConfirm{kConfigurationWriteKind, status, connectionId, cccdHandle});
    };
    Send(
        [&] {
            Proxy(characteristic)
                .callMethodAsync(enable ? "StartNotify" : "StopNotify")
                .onInterface(kCharacteristicInterface)
                .uponReplyInvoke(answer);
        },
        [answer](const sdbus::Error& error) { answer(&error); });
}

void BluezHost::OnCharacteristicChanged(const std::string& path, const Properties& changed) {
    Link* link = LinkAbove(path);
    if (!link) return;
    // Notifying turning true confirms a configuration write that succeeded before the property
    // changed.
    if (PropertyOf<bool>(changed, "Notifying") == true) {
        const auto waiting = link->awaitNotifying.find(path);
        if (waiting != link->awaitNotifying.end()) {
            Report(HostMessageType::WriteConfirm,
                   WriteConfirm{kConfigurationWriteKind, 0, link->id, waiting->second});
            link->awaitNotifying.erase(waiting);
        }
    }
    auto value = PropertyOf<std::vector<uint8_t>>(changed, "Value");
    // Value changes of characteristics not in the notifying set are not reported.
    if (!value || !link->notifying.count(path)) return;
    if (link->readsOutstanding.count(path)) {
        // Held until the last outstanding read of this path answers; Read then sorts the echo of
        // its own value from real notifications.
        link->heldValues[path].push_back(std::move(*value));
        return;
    }
    const auto declaration = HandleOfPath(path, "char");
    if (!declaration) return;
    Report(HostMessageType::ValueNotification,
           ValueNotification{static_cast<uint16_t>(*declaration + 1), std::move(*value)});
}

}  // namespace mirelo::bluez
