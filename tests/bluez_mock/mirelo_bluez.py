'''Mock bluetoothd for mirelo-ota's tests: the bluez5 template, plus what it lacks.

Devices are served by the peer program (tests/bluez_mock/peer), which hosts the simulated
device models: this template forwards a device's link, its GATT reads and writes and its
notification switches to the peer, and turns what the peer says (notifications, a link the
device ended, a restart) into BlueZ's signals. It adds:
- GattService1 / GattCharacteristic1 / GattDescriptor1 objects under a connected device,
  named serviceXXXX / charXXXX / descXXXX after their handles, announced with
  InterfacesAdded after Connect answered, then ServicesResolved (optionally too early);
- a GATT cache as bluetoothd keeps it (SetCachePolicy): a device's objects outlive its link,
  and at the next link a service found again at the same handles with the same UUID and size
  keeps its old objects without its characteristics being read again;
- ReadValue / WriteValue / StartNotify / StopNotify with ATT errors as bluetoothd reports them,
  reads of one characteristic joined, InProgress for a second write, long writes, injected
  errors, and pairing started by the daemon itself when the device asks for security;
- Pair through the registered agent: DisplayPasskey (passkey devices, typed by the
  simulated operator after OPERATOR_MS); Just Works is accepted without the agent;
- Disconnect after bluetoothd's disconnect timer, and LE connection attempts that give up
  after the kernel's time-out (both scaled by SetTimeScale);
- discovery per D-Bus client as bluetoothd keeps it (src/adapter.c discovery_list): the
  adapter discovers while any client wants it, a client's second StartDiscovery is answered
  InProgress, a StopDiscovery without the client's own StartDiscovery fails, and a client
  that leaves the bus ends its discovery; discovery lists the peer's devices and sets their
  RSSI while it runs (signalled as bluetoothd does, only for a change of RSSI_THRESHOLD or
  more), and drops it when the adapter's discovery ends;
- several adapters (AddMockAdapterNamed): a device is listed under the first adapter whose
  discovery hears it, or under hci0 when it is known from the start;
- pairing agents per D-Bus client (src/agent.c): each client registers one, the last to ask
  is the default agent, a client that leaves the bus loses its agent; Pair asks the agent of
  the client that called it, pairings the daemon starts itself ask the default agent;
- org.bluez.Mock methods for the tests: AddMockDevice, RemoveMockDevice, SetEarlyResolve,
  InjectError, EmitNotification, ChangeMockDatabase, EchoReads, SetCachePolicy, SetTimeScale,
  SetMtu, SetMockRssi, SetMockAdvertising, SetOperatorTypesPasskeys, AddMockAdapterNamed,
  SetMockPowered.
'''

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
AGENT_MANAGER_IFACE = 'org.bluez.AgentManager1'
AGENT_IFACE = 'org.bluez.Agent1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'
PEER_NAME = 'org.mirelo.MockPeer'
PEER_PATH = '/org/mirelo/MockPeer'
PEER_IFACE = 'org.mirelo.MockPeer1'

ADAPTER_PATH = '/org/bluez/hci0'
MOCK_PASSKEY = 123456
OPERATOR_MS = 300    # the simulated operator types a displayed passkey this long after
ADVERTISING_MS = 150  # RSSI refresh of advertising devices while discovering
# src/device.c: RSSI changes smaller than this are not signalled (device_set_rssi_with_delta).
RSSI_THRESHOLD = 8
DISCONNECT_MS = 2000   # src/device.c DISCONNECT_TIMER: Disconnect waits this long
LE_CONNECT_MS = 20000  # the kernel's LE connection time-out, then le-connection-abort-by-local
DEFAULT_MTU = 247
# Link security levels (src/shared/att.c): low, medium (encrypted), high (authenticated), fips.
LOW, MEDIUM, HIGH, FIPS = 1, 2, 3, 4
CCCD_UUID = '00002902-0000-1000-8000-00805f9b34fb'
FLAGS = [(0x02, 'read'), (0x04, 'write-without-response'), (0x08, 'write'),
         (0x10, 'notify'), (0x20, 'indicate')]

_bluez5 = mockobject.load_module('bluez5')
devices = {}  # address -> _Device
_bus = None   # the mock's own connection
_cache = 'always'  # main.conf's Cache: always, yes (paired devices only), no
_time_scale = 1.0  # factor on the daemon's and the kernel's timers
_operator_types = True  # the simulated operator types displayed passkeys
_discovery = {}  # adapter path -> the bus names of the clients discovering on it
_agents = {}     # client bus name -> the object path of its agent
_default_agents = []  # client bus names, the default agent's first (src/agent.c)
_watches = {}    # client bus name -> the watch that tells when it leaves the bus


class _Device:
    def __init__(self, address, name, appearance, security):
        self.address, self.name, self.appearance, self.security = (
            address, name, appearance, security)
        self.path = f"{ADAPTER_PATH}/dev_{address.upper().replace(':', '_')}"
        self.listed = self.removed = self.connected = self.paired = False
        self.advertising = True
        self.link = 0          # bumped at every link's end: late work of an old link is dropped
        self.gatt = []         # GATT object paths, in the order exported
        self.services = {}     # exported start handle -> {uuid, end, paths}
        self.connecting = False
        self.entries = []      # the database the peer answered at the last Connect
        self.echo_reads = b''  # None: reads answer without a Value signal; else see EchoReads
        self.early_ms = 0      # > 0: ServicesResolved before the characteristics are exported
        self.errors = {}       # (uuid, 'read'|'write'|'notify') -> [name, count left]
        self.pairing = None    # the pairing under way: _Pairing
        self.level = LOW       # the link's security level
        self.mtu = DEFAULT_MTU
        self.rssi = -60        # what the device's advertisements are received with
        self.found = False     # seen by the discovery that runs: it has an RSSI
        self.resolved = False  # ServicesResolved
        self.pending_paired = False  # Paired is signalled once the services are resolved
        self.disconnecting = None    # the disconnect timer's link, while it runs
        self.disconnects = []  # Disconnect calls answered when the link is down
        self.ops = {}          # pending GATT operations of the link: id -> fail callback
        self.next_op = 0


def _error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def _att_error(status):
    '''The error bluetoothd answers an ATT error status with (src/gatt-client.c,
    create_gatt_dbus_error); 0 is an operation that ended without an answer.'''
    named = {
        0x02: ('NotPermitted', 'Read not permitted'),
        0x03: ('NotPermitted', 'Write not permitted'),
        0x05: ('NotPermitted', 'Not paired'),
        0x0C: ('NotPermitted', 'Not paired'),
        0x0F: ('NotPermitted', 'Not paired'),
        0x07: ('InvalidArguments', 'Invalid offset'),
        0x0D: ('InvalidArguments', 'Invalid Length'),
        0x08: ('NotAuthorized', 'Operation Not Authorized'),
        0x06: ('NotSupported', 'Operation is not supported'),
        0x00: ('Failed', 'Operation failed'),
    }
    if status in named:
        return _error(*named[status])
    return _error('Failed', f'Operation failed with ATT error: 0x{status:02x}')


def _scaled(ms):
    '''A daemon or kernel delay under SetTimeScale; never zero.'''
    return max(1, int(ms * _time_scale))


def _cached(d):
    '''Whether bluetoothd keeps the device's database across links (src/main.c Cache).'''
    return _cache == 'always' or (_cache == 'yes' and d.paired)


def _peer():
    return _bus.get_object(PEER_NAME, PEER_PATH, introspect=False)


def _call_peer(method, *args, ok, fail, timeout=-1):
    '''Calls the peer without blocking the mock; a peer error fails the caller.'''
    getattr(_peer(), method)(*args, dbus_interface=PEER_IFACE, byte_arrays=True,
                             reply_handler=ok, timeout=timeout,
                             error_handler=lambda e: fail(_error('Failed', str(e))))


def _set(obj, iface, **props):
    obj.props[iface].update(props)
    _signal(obj, iface, props)


def _signal(obj, iface, props, invalidated=()):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(props, signature='sv'),
                    dbus.Array(invalidated, signature='s')])


def _install(obj, iface, name, in_sig, out_sig, fn, options):
    '''Puts `fn` on `obj` as method `name` of `iface`, replacing one of the same name. The
    methods are made here, not at module level, so that loading the template does not put
    them on the main object too.'''
    method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                                 **options)(fn)
    obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', method)


def _log(obj, name, *args):
    '''Logs a call as dbusmock logs the calls of the methods it mocks itself.'''
    obj.log(name + ' ' + ' '.join(f'"{a}"' for a in args))


def _add_object(path, iface, props):
    manager = mockobject.objects['/']
    manager.AddObject(path, iface, props, [])
    obj = mockobject.objects[path]
    for method in METHODS.get(iface, []):
        _install(obj, iface, *method)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), {iface: props}])
    return obj


def _remove_object(path):
    manager = mockobject.objects['/']
    ifaces = list(mockobject.objects[path].props.keys())
    manager.RemoveObject(path)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                       [dbus.ObjectPath(path), dbus.Array(ifaces, signature='s')])


# --- devices and discovery ---

def _list(d, adapter_path=ADAPTER_PATH):
    '''Makes the device known to BlueZ: its Device1 object under `adapter_path`.'''
    d.path = f"{adapter_path}/dev_{d.address.upper().replace(':', '_')}"
    props = {
        'Address': dbus.String(d.address), 'AddressType': dbus.String('public'),
        'Alias': dbus.String(d.name if d.name is not None else d.address.replace(':', '-')),
        'Paired': dbus.Boolean(False), 'Bonded': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False), 'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'UUIDs': dbus.Array([], signature='s'), 'Adapter': dbus.ObjectPath(adapter_path),
    }
    if d.name is not None:
        props['Name'] = dbus.String(d.name)
    if d.appearance:
        props['Appearance'] = dbus.UInt16(d.appearance)
    if d.found:
        props['RSSI'] = dbus.Int16(d.rssi)
    obj = _add_object(d.path, DEVICE_IFACE, props)
    obj.mock_device = d
    d.listed, d.paired = True, False


def _unlist(d):
    if d.connected:
        _call_peer('Disconnect', d.address, ok=lambda: None, fail=lambda e: None)
        _unlink(d, signal=False)
    _clear_gatt(d)
    if d.listed and d.path in mockobject.objects:
        _remove_object(d.path)
    d.listed = d.found = False


def _scan_tick(adapter_path):
    adapter = mockobject.objects.get(adapter_path)
    if adapter is None or not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    for d in devices.values():
        if d.removed or not d.advertising or d.connected:
            continue
        if not d.listed:
            d.found = True
            _list(d, adapter_path)
        elif d.path.startswith(adapter_path + '/'):
            _set_rssi(d, d.rssi)
    return True


def _set_rssi(d, rssi):
    '''An advertisement received with `rssi` (0: none); src/device.c
    device_set_rssi_with_delta signals only the first value, the loss of it, and changes of
    RSSI_THRESHOLD or more.'''
    props = mockobject.objects[d.path].props[DEVICE_IFACE]
    old = int(props['RSSI']) if 'RSSI' in props else 0
    if rssi == 0 or old == 0:
        if rssi == old:
            return
    elif abs(rssi - old) < RSSI_THRESHOLD:
        return
    d.found = rssi != 0
    obj = mockobject.objects[d.path]
    if rssi:
        _set(obj, DEVICE_IFACE, RSSI=dbus.Int16(rssi))
    else:
        # The property no longer exists: gdbus lists it as invalidated.
        del props['RSSI']
        _signal(obj, DEVICE_IFACE, {}, ['RSSI'])


def _watch(sender):
    '''Ends what a client held when it leaves the bus (src/adapter.c discovery_disconnect,
    src/agent.c agent_disconnect).'''
    if sender in _watches:
        return

    def owner_changed(owner):
        if owner:
            return
        _watches.pop(sender).cancel()
        for path, clients in list(_discovery.items()):
            if sender in clients:
                clients.discard(sender)
                if not clients:
                    _end_discovery(mockobject.objects[path])
        _drop_agent(sender)
    _watches[sender] = _bus.watch_name_owner(sender, owner_changed)


def _powered(adapter):
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise _error('NotReady', 'Resource Not Ready')


def StartDiscovery(adapter, sender):
    '''src/adapter.c start_discovery: one discovery per client; the adapter discovers while
    any client wants it.'''
    _log(adapter, 'StartDiscovery')
    _powered(adapter)
    clients = _discovery.setdefault(adapter.path, set())
    if sender in clients:
        raise _error('InProgress', 'Operation already in progress')
    clients.add(sender)
    _watch(sender)
    if adapter.props[ADAPTER_IFACE]['Discovering']:
        return
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(True))
    _scan_tick(adapter.path)
    GLib.timeout_add(ADVERTISING_MS, _scan_tick, adapter.path)


def StopDiscovery(adapter, sender):
    '''src/adapter.c stop_discovery: ends the client's own discovery only; the adapter's ends
    with the last one.'''
    _log(adapter, 'StopDiscovery')
    _powered(adapter)
    clients = _discovery.get(adapter.path, set())
    if sender not in clients:
        raise _error('Failed', 'No discovery started')
    clients.discard(sender)
    if not clients:
        _end_discovery(adapter)


def _end_discovery(adapter):
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False))
    # src/adapter.c discovery_cleanup: the devices found lose their RSSI.
    for d in devices.values():
        if d.listed and d.found and d.path.startswith(adapter.path + '/'):
            _set_rssi(d, 0)


def RemoveDevice(adapter, path):
    _log(adapter, 'RemoveDevice', path)
    d = next((d for d in devices.values() if d.path == path and d.listed), None)
    if d is None:
        raise _error('DoesNotExist', 'Does Not Exist')
    _unlist(d)  # it is listed again when a discovery sees it


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def AddMockAdapter(self):
    '''The adapter hci0, with the discovery and device removal of this template.'''
    return AddMockAdapterNamed(self, 'hci0')


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='s')
def AddMockAdapterNamed(self, name):
    '''An adapter named `name` (hci0, hci1, ...).'''
    path = _bluez5.AddAdapter(self, str(name), 'mirelo-mock')
    adapter = mockobject.objects[path]
    for method, fn in (('StartDiscovery', StartDiscovery), ('StopDiscovery', StopDiscovery)):
        _install(adapter, ADAPTER_IFACE, method, '', '', fn, {'sender_keyword': 'sender'})
    _install(adapter, ADAPTER_IFACE, 'RemoveDevice', 'o', '', RemoveDevice, {})
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ssbqsb', out_signature='')
def AddMockDevice(self, address, name, has_name, appearance, security, known):
    '''A device of the peer; `known` lists it now, otherwise the first discovery does.'''
    d = _Device(str(address), str(name) if has_name else None, int(appearance), str(security))
    devices[d.address] = d
    if known:
        _list(d)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveMockDevice(self, address):
    '''The device is gone for good: its link and its objects, without a Connected change.'''
    d = devices[str(address)]
    d.removed = True
    _unlist(d)


@dbus.service.method(MOCK_IFACE, in_signature='su', out_signature='')
def SetEarlyResolve(self, address, delay_ms):
    '''From the next link on, ServicesResolved turns true when only the services are exported;
    the characteristics and descriptors follow `delay_ms` later (0: all before it).'''
    devices[str(address)].early_ms = int(delay_ms)


@dbus.service.method(MOCK_IFACE, in_signature='ssssu', out_signature='')
def InjectError(self, address, uuid, operation, name, count):
    '''The next `count` operations ('read', 'write' or 'notify') on the characteristic with
    `uuid` fail: `name` "InProgress" gives org.bluez.Error.InProgress; "Failed:0x83" gives the
    error bluetoothd answers that ATT status with.'''
    devices[str(address)].errors[(str(uuid).lower(), str(operation))] = [str(name), int(count)]


@dbus.service.method(MOCK_IFACE, in_signature='ssay', out_signature='')
def EmitNotification(self, address, uuid, value):
    '''A notification of the characteristic with `uuid` that the device model did not send.'''
    d = devices[str(address)]
    for path in d.gatt:
        obj = mockobject.objects[path]
        if CHAR_IFACE in obj.props and obj.props[CHAR_IFACE]['UUID'] == uuid.lower():
            _notified(d, obj.value_handle, bytes(value))


@dbus.service.method(MOCK_IFACE, in_signature='sq', out_signature='')
def ChangeMockDatabase(self, address, shift):
    '''bluetoothd served a connected device's cached database and has read it anew, with other
    handles (the device restarted into other firmware meanwhile): the GATT objects are removed
    and exported again with their handles moved up by `shift`, while Connected stays true.'''
    d = devices[str(address)]
    _clear_gatt(d)
    _export(d, d.entries, int(shift))


@dbus.service.method(MOCK_IFACE, in_signature='sbay', out_signature='')
def EchoReads(self, address, on, notified):
    '''While `on` (the default, as bluetoothd does), a characteristic read announces the value
    it read as a change of Value before its answer. A non-empty `notified` is sent first as a
    notification of that characteristic, as if the device notified while the read was
    outstanding.'''
    devices[str(address)].echo_reads = bytes(notified) if on else None


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetCachePolicy(self, policy):
    '''main.conf's Cache: "always" (the default), "yes" (paired devices only) or "no".'''
    if str(policy) not in ('always', 'yes', 'no'):
        raise _error('InvalidArguments', 'expected always, yes or no')
    global _cache  # pylint: disable=global-statement
    _cache = str(policy)


@dbus.service.method(MOCK_IFACE, in_signature='d', out_signature='')
def SetTimeScale(self, factor):
    '''Scales the disconnect timer and the LE connection time-out (at least 1 ms each).'''
    if factor <= 0:
        raise _error('InvalidArguments', 'expected a factor above 0')
    global _time_scale  # pylint: disable=global-statement
    _time_scale = float(factor)


@dbus.service.method(MOCK_IFACE, in_signature='sq', out_signature='')
def SetMtu(self, address, mtu):
    '''The ATT MTU of the device's links; longer writes go out as long writes.'''
    if mtu < 23:
        raise _error('InvalidArguments', 'the ATT MTU is at least 23')
    d = devices[str(address)]
    d.mtu = int(mtu)
    for path in d.gatt:
        props = mockobject.objects[path].props
        if CHAR_IFACE in props:
            props[CHAR_IFACE]['MTU'] = dbus.UInt16(d.mtu)


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetOperatorTypesPasskeys(self, on):
    '''Whether the simulated operator types a displayed passkey on the device (the default).'''
    global _operator_types  # pylint: disable=global-statement
    _operator_types = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetMockPowered(self, name, on):
    '''Switches the adapter `name` off or on, as any client may through its Powered property.
    Switched off (src/adapter.c adapter_stop), it ends every client's discovery and every
    link; the clients must start their discovery again once it is on.'''
    adapter = mockobject.objects['/org/bluez/' + str(name)]
    if not on:
        _discovery.pop(adapter.path, None)
        if adapter.props[ADAPTER_IFACE]['Discovering']:
            _end_discovery(adapter)
        for d in devices.values():
            if d.connected and d.path.startswith(adapter.path + '/'):
                _call_peer('Disconnect', d.address, ok=lambda: None, fail=lambda e: None)
                _unlink(d)
    _set(adapter, ADAPTER_IFACE, Powered=dbus.Boolean(bool(on)))


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetMockAdvertising(self, address, on):
    '''The device advertises (a switched-off unit does not); its Device1 object stays.'''
    devices[str(address)].advertising = bool(on)


@dbus.service.method(MOCK_IFACE, in_signature='sn', out_signature='')
def SetMockRssi(self, address, rssi):
    '''The RSSI the device's advertisements are received with from now on (below 0).'''
    if rssi >= 0:
        raise _error('InvalidArguments', 'expected an RSSI below 0')
    devices[str(address)].rssi = int(rssi)


# --- links and the GATT database ---

def DeviceConnect(device, ok, fail):
    d = device.mock_device
    # src/device.c dev_connect: an LE link that is up already is a success.
    if d.connected:
        return ok()
    if d.connecting:
        # src/device.c device_connect_le: -EALREADY while an attempt (of any client) is under way.
        return fail(_error('Failed', 'Operation already in progress'))
    d.connecting = True
    wait_ms = _scaled(LE_CONNECT_MS)

    def linked(entries):
        d.connecting = False
        d.connected = True
        d.level = MEDIUM if d.paired else LOW
        _set(device, DEVICE_IFACE, Connected=dbus.Boolean(True))
        ok()
        _resubscribe(d)
        _export(d, entries)

    def failed(_):
        # The kernel gives up on a device that does not answer the connection request.
        d.connecting = False
        fail(_error('Failed', 'le-connection-abort-by-local'))

    _call_peer('Connect', d.address, d.paired, dbus.UInt32(wait_ms), ok=linked, fail=failed,
               timeout=wait_ms / 1000 + 10)


def DeviceDisconnect(device, ok, fail):
    '''src/device.c device_request_disconnect: a Pair under way is cancelled at once; the link
    goes when the disconnect timer expires, and the call is answered only then.'''
    d = device.mock_device
    if d.pairing and d.pairing.bonding:
        _end_pairing(d, _error('AuthenticationCanceled', 'Authentication Canceled'))
    if not d.connected:
        return ok()
    d.disconnects.append(ok)
    if d.disconnecting is not None:
        return None
    link = d.disconnecting = d.link

    def expire():
        if d.link == link and d.connected:
            _call_peer('Disconnect', d.address, ok=lambda: None, fail=lambda e: None)
            _unlink(d)
        return False
    GLib.timeout_add(_scaled(DISCONNECT_MS), expire)
    return None


def _services(entries, shift):
    '''The services of a database the peer answered, by exported start handle: UUID, end
    handle and their entries.'''
    found = {}
    current = None
    for entry in entries:
        kind, handle = entry[0], entry[1] + shift
        if kind == 0:
            current = found[handle] = {'uuid': str(entry[3]), 'end': handle, 'entries': [entry]}
        else:
            current['entries'].append(entry)
            # A characteristic's value follows its declaration.
            current['end'] = max(current['end'], handle + 1 if kind == 1 else handle)
    return found


def _export(d, entries, shift=0):
    '''Exports the database the peer answered, then sets ServicesResolved. The object names
    carry the handles moved up by `shift`; the peer is still asked by its own handles.
    A kept service found again at the same start handle with the same UUID and end handle is
    left as it is, characteristics and all, as bluetoothd's cache does
    (src/shared/gatt-client.c discovery_parse_services, src/shared/gatt-db.c
    gatt_db_insert_service); any other kept service is removed.'''
    d.entries = entries
    link = d.link
    found = _services(entries, shift)
    for start, old in list(d.services.items()):
        new = found.get(start)
        if new and new['uuid'] == old['uuid'] and new['end'] == old['end']:
            del found[start]
        else:
            _remove_service(d, start)
    later = []
    for start, service in sorted(found.items()):
        d.services[start] = {'uuid': service['uuid'], 'end': service['end'], 'paths': []}
        later += _export_service(d, d.services[start], service['entries'], shift)

    def rest():
        if d.link == link and d.connected:
            for add in later:
                _add_gatt(d, *add)
            if not d.early_ms:
                _resolved(d)
        return False

    if d.early_ms:
        _resolved(d)
        GLib.timeout_add(d.early_ms, rest)
    else:
        rest()


def _export_service(d, service, entries, shift):
    '''Exports one service; answers what SetEarlyResolve leaves for later.'''
    paths = {}
    later = []
    for kind, handle, parent, uuid, properties in entries:
        if kind == 0:
            path = paths[handle] = f'{d.path}/service{handle + shift:04x}'
            add = (path, SERVICE_IFACE, {
                'UUID': dbus.String(uuid), 'Device': dbus.ObjectPath(d.path),
                'Primary': dbus.Boolean(True), 'Includes': dbus.Array([], signature='o')},
                None, service)
        elif kind == 1:
            path = paths[handle] = f'{paths[parent]}/char{handle + shift:04x}'
            flags = [name for bit, name in FLAGS if properties & bit]
            add = (path, CHAR_IFACE, {
                'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(paths[parent]),
                'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(flags, signature='s'), 'MTU': dbus.UInt16(d.mtu)},
                handle + 1, service)
        else:
            path = f'{paths[parent]}/desc{handle + shift:04x}'
            add = (path, DESC_IFACE, {
                'UUID': dbus.String(uuid), 'Characteristic': dbus.ObjectPath(paths[parent]),
                'Value': dbus.Array([], signature='y'), 'Flags': dbus.Array([], signature='s')},
                handle, service)
        if d.early_ms and kind != 0:
            later.append(add)
        else:
            _add_gatt(d, *add)
    return later


def _add_gatt(d, path, iface, props, handle, service):
    obj = _add_object(path, iface, props)
    obj.mock_device = d
    if iface == CHAR_IFACE:
        obj.value_handle, obj.cccd_handle = handle, None
        obj.readers = None     # the calls waiting for the read under way
        obj.writing = False
        obj.sessions = {}      # notification sessions: sender -> registered on this link
    elif iface == DESC_IFACE and props['UUID'] == CCCD_UUID:
        mockobject.objects[str(props['Characteristic'])].cccd_handle = handle
    d.gatt.append(path)
    service['paths'].append(path)


def _remove_service(d, start):
    for path in reversed(d.services.pop(start)['paths']):
        d.gatt.remove(path)
        _remove_object(path)


def _clear_gatt(d):
    for start in sorted(d.services, reverse=True):
        _remove_service(d, start)


def _resolved(d):
    d.resolved = True
    props = {'ServicesResolved': dbus.Boolean(True)}
    if d.pending_paired:
        # src/device.c device_set_paired: Paired is signalled once the services are resolved.
        d.pending_paired = False
        props['Paired'] = dbus.Boolean(True)
    _set(mockobject.objects[d.path], DEVICE_IFACE, **props)


def _unlink(d, signal=True):
    '''The link is gone. A pairing or an operation under way fails; the GATT objects stay
    under a cache, else go at once (src/device.c att_disconnected_cb); Connected and
    ServicesResolved turn false at once but are signalled from an idle handler, as gdbus
    sends property changes (unless `signal` is off, for a device that vanishes).'''
    d.link += 1
    d.connected = d.resolved = False
    d.disconnecting = None
    if d.pairing:
        _end_pairing(d, _error('AuthenticationCanceled', 'Authentication Canceled'))
    ops, d.ops = d.ops, {}
    for fail in ops.values():
        fail(_att_error(0))
    for path in d.gatt:
        char = mockobject.objects[path]
        if CHAR_IFACE in char.props:
            char.writing = False
            char.sessions = dict.fromkeys(char.sessions, False)
    if not _cached(d):
        _clear_gatt(d)
    device = mockobject.objects[d.path]
    device.props[DEVICE_IFACE].update(Connected=dbus.Boolean(False),
                                      ServicesResolved=dbus.Boolean(False))
    if signal:
        def changed():
            if d.path in mockobject.objects:
                props = device.props[DEVICE_IFACE]
                _signal(device, DEVICE_IFACE, {name: props[name] for name in
                                               ('Connected', 'ServicesResolved')})
            return False
        GLib.idle_add(changed)
    answers, d.disconnects = d.disconnects, []
    for ok in answers:
        ok()


def _injected(d, uuid, operation):
    '''The error injected for this operation, if one is left.'''
    entry = d.errors.get((uuid, operation))
    if not entry or entry[1] <= 0:
        return None
    entry[1] -= 1
    name, _, status = entry[0].partition(':')
    return _att_error(int(status, 16)) if status else _error(name, name)


def _pending(d, fail):
    '''Registers an operation of the current link. The answer handler it returns runs only
    while the operation is still open; the link's end fails it as bluetoothd does for a
    request cut off (an error without a status).'''
    d.next_op += 1
    key = d.next_op
    d.ops[key] = fail

    def finish(handler):
        def run(*args):
            if d.ops.pop(key, None) is not None:
                handler(*args)
        return run
    return finish


def _request(d, method, handle, args, done, fail):
    '''One ATT request to the peer. A device that refuses it for want of authentication (0x05)
    or encryption (0x0F) makes bluetoothd raise the link's security, which pairs, and send it
    again (src/shared/att.c change_security, handle_error_rsp).'''
    finish = _pending(d, fail)

    def answered(status, *value):
        retry = lambda: _request(d, method, handle, args, done, fail)  # noqa: E731
        if status in (0x05, 0x0F) and _raise_security(d, status, retry, fail):
            return
        if status:
            fail(_att_error(status))
        else:
            done(*value)

    _call_peer(method, d.address, dbus.UInt16(handle), *args, ok=finish(answered),
               fail=finish(fail))


def _raise_security(d, status, retry, fail):
    '''Raises the link's level for `status`; answers False when it cannot go higher. 0x05
    raises one level each time (medium, high, fips), so a request may pair more than once.
    The request is sent again when the pairing ends, whether it succeeded or not.'''
    if status == 0x0F and d.level < MEDIUM:
        d.level = MEDIUM
    elif status == 0x05 and d.level < FIPS:
        d.level = max(MEDIUM, d.level + 1)
    else:
        return False
    resume = _pending(d, fail)(retry)
    if d.paired:
        _call_peer('Encrypt', d.address, ok=resume, fail=lambda e: resume())
    elif d.pairing:
        d.pairing.waiters.append((resume, lambda e: resume()))
    else:
        _pair(d, False, resume, lambda e: resume())
    return True


def CharReadValue(char, options, ok, fail):
    '''src/gatt-client.c characteristic_read_value: a read while one is under way joins it.'''
    d = char.mock_device
    if char.readers is not None:
        char.readers.append((ok, fail))
        return None
    error = _injected(d, char.props[CHAR_IFACE]['UUID'], 'read')
    if error is None and not d.connected:
        error = _error('Failed', 'Not connected')
    if error is not None:
        return fail(error)
    char.readers = [(ok, fail)]

    def answered():
        readers, char.readers = char.readers, None
        return readers

    def done(value):
        value = dbus.Array(bytes(value), signature='y')
        # The value read is stored and signalled before the answer (chrc_read_cb).
        if d.echo_reads is not None:
            if d.echo_reads:
                _notified(d, char.value_handle, d.echo_reads)
            _set(char, CHAR_IFACE, Value=value)
        else:
            char.props[CHAR_IFACE]['Value'] = value
        for reader, _ in answered():
            reader(value)

    def failed(e):
        for _, reader in answered():
            reader(e)
    _request(d, 'Read', char.value_handle, (), done, failed)
    return None


def CharWriteValue(char, value, options, ok, fail):
    '''src/gatt-client.c characteristic_write_value: one write at a time; a value longer than
    MTU - 3 goes out as a long write (prepared writes and an execute).'''
    d = char.mock_device
    error = _injected(d, char.props[CHAR_IFACE]['UUID'], 'write')
    if error is None and not d.connected:
        error = _error('Failed', 'Not connected')
    if error is None and char.writing:
        error = _error('InProgress', 'In Progress')
    if error is not None:
        return fail(error)
    char.writing = True
    kind = str(options.get('type', ''))
    long = 'write' in char.props[CHAR_IFACE]['Flags'] and kind != 'command' and (
        len(value) > d.mtu - 3 or int(options.get('offset', 0)))

    def done():
        char.writing = False
        ok()

    def failed(e):
        char.writing = False
        fail(e)
    _request(d, 'WriteLong' if long else 'Write', char.value_handle,
             (dbus.Array(bytes(value), signature='y'),), done, failed)
    return None


def _notify_mode(char):
    # bluetoothd picks notifications when the characteristic offers both.
    return dbus.UInt16(1 if 'notify' in char.props[CHAR_IFACE]['Flags'] else 2)


def _notifying(char):
    if not char.props[CHAR_IFACE]['Notifying']:
        _set(char, CHAR_IFACE, Notifying=dbus.Boolean(True))


def CharStartNotify(char, sender, ok, fail):
    '''src/gatt-client.c characteristic_start_notify: one session per caller; a second
    StartNotify of the same caller succeeds once its session is registered on the link, and
    a session opened while the device is not connected succeeds at once and is registered at
    the next link.'''
    d = char.mock_device
    if d.disconnecting is not None:
        return fail(_error('NotConnected', 'Not Connected'))
    if not {'notify', 'indicate'} & set(char.props[CHAR_IFACE]['Flags']):
        return fail(_error('NotSupported', 'Operation is not supported'))
    if sender in char.sessions:
        return ok() if char.sessions[sender] else fail(_error('InProgress', 'In Progress'))
    error = _injected(d, char.props[CHAR_IFACE]['UUID'], 'notify')
    if error is not None:
        return fail(error)
    if not d.connected:
        char.sessions[sender] = False
        return ok()
    if char.cccd_handle is None:
        return fail(_error('Failed', 'Failed to register notify session'))
    others = any(char.sessions.values())
    char.sessions[sender] = True
    if others:
        # Notifications are on already: the CCCD is not written again.
        _notifying(char)
        return ok()

    def done():
        _notifying(char)
        ok()

    def failed(e):
        char.sessions.pop(sender, None)
        fail(e)
    _request(d, 'Configure', char.cccd_handle, (_notify_mode(char),), done, failed)
    return None


def CharStopNotify(char, sender, ok, fail):
    d = char.mock_device
    if sender not in char.sessions:
        return fail(_error('Failed', 'No notify session started'))
    registered = char.sessions.pop(sender)
    if not any(char.sessions.values()):
        if registered and d.connected and char.cccd_handle is not None:
            _request(d, 'Configure', char.cccd_handle, (dbus.UInt16(0),), lambda: None,
                     lambda e: None)
        if char.props[CHAR_IFACE]['Notifying']:
            _set(char, CHAR_IFACE, Notifying=dbus.Boolean(False))
    return ok()


def _resubscribe(d):
    '''src/gatt-client.c btd_gatt_client_connected: at link-up, before the database is read
    again, the notification sessions of kept characteristics are registered anew through the
    kept CCCD handles. A refused write ends the sessions but leaves Notifying as it was
    (register_notify_cb).'''
    for path in d.gatt:
        char = mockobject.objects[path]
        if CHAR_IFACE not in char.props or not char.sessions:
            continue
        char.sessions = dict.fromkeys(char.sessions, True)
        if char.cccd_handle is None:
            continue

        def ended(_, char=char):
            char.sessions = {}
        _request(d, 'Configure', char.cccd_handle, (_notify_mode(char),),
                 lambda char=char: _notifying(char), ended)


def DescReadValue(desc, options):
    return desc.props[DESC_IFACE]['Value']


def DescWriteValue(desc, value, options):
    if desc.props[DESC_IFACE]['UUID'] == CCCD_UUID:
        raise _error('NotPermitted', 'Write not permitted')
    desc.props[DESC_IFACE]['Value'] = dbus.Array(bytes(value), signature='y')


def _notified(d, value_handle, value):
    for path in d.gatt:
        char = mockobject.objects[path]
        if getattr(char, 'value_handle', None) == value_handle and \
                char.props[CHAR_IFACE]['Notifying']:
            _set(char, CHAR_IFACE, Value=dbus.Array(value, signature='y'))


def _on_notified(address, value_handle, value):
    d = devices.get(str(address))
    if d and d.connected:
        _notified(d, int(value_handle), bytes(value))


def _on_dropped(address):
    d = devices.get(str(address))
    if d and d.connected:
        _unlink(d)


def _on_advertising(address, on):
    d = devices.get(str(address))
    if d:
        d.advertising = bool(on)


# --- pairing ---

def RegisterAgent(manager, agent_path, capability, sender):
    '''src/agent.c register_agent: one agent per client; the first agent is the default.'''
    _log(manager, 'RegisterAgent', agent_path, capability)
    if sender in _agents:
        raise _error('AlreadyExists', 'Already Exists')
    if str(capability) not in ('', 'DisplayOnly', 'DisplayYesNo', 'KeyboardOnly',
                               'NoInputNoOutput', 'KeyboardDisplay'):
        raise _error('InvalidArguments', 'Invalid arguments in method call')
    _agents[sender] = str(agent_path)
    _default_agents.append(sender)
    _watch(sender)


def UnregisterAgent(manager, agent_path, sender):
    _log(manager, 'UnregisterAgent', agent_path)
    if _agents.get(sender) != str(agent_path):
        raise _error('DoesNotExist', 'Does Not Exist')
    _drop_agent(sender)


def RequestDefaultAgent(manager, agent_path, sender):
    '''src/agent.c request_default: the client's agent becomes the default one.'''
    _log(manager, 'RequestDefaultAgent', agent_path)
    if _agents.get(sender) != str(agent_path):
        raise _error('DoesNotExist', 'Does Not Exist')
    _default_agents.remove(sender)
    _default_agents.insert(0, sender)


def _drop_agent(sender):
    if _agents.pop(sender, None) is not None:
        _default_agents.remove(sender)


def _agent(sender=None):
    '''src/agent.c agent_get: the agent of `sender`, else the default agent.'''
    owner = sender if sender in _agents else (_default_agents[0] if _default_agents else None)
    if owner is None:
        return None
    return _bus.get_object(owner, _agents[owner], introspect=False)


class _Pairing:
    def __init__(self, bonding, agent):
        self.bonding = bonding  # started by Pair, not by the daemon itself
        self.agent = agent      # the agent it asks
        self.waiters = []       # (done, failed) of everything waiting for its end


def _end_pairing(d, error):
    pairing, d.pairing = d.pairing, None
    for _, failed in pairing.waiters:
        failed(error)


def _pair(d, bonding, done, failed, sender=None):
    '''Pairs through the agent of the client that called Pair (`sender`), else through the
    default agent (src/device.c new_auth). A passkey device shows its passkey (DisplayPasskey),
    typed by the simulated operator. Just Works is accepted without the agent when Pair asked
    for it, otherwise the agent authorizes it (src/device.c device_confirm_passkey).'''
    agent = _agent(sender)
    if agent is None and d.security != 'none':
        # src/device.c new_auth: without an agent the pairing is refused.
        return failed(_error('AuthenticationFailed', 'Authentication Failed'))
    pairing = d.pairing = _Pairing(bonding, agent)
    pairing.waiters.append((done, failed))

    def bonded(*_):
        if d.pairing is not pairing:
            return False
        d.pairing = None
        d.paired = True
        d.level = max(d.level, HIGH if d.security == 'passkey' else MEDIUM)
        device = mockobject.objects[d.path]
        device.props[DEVICE_IFACE]['Paired'] = dbus.Boolean(True)
        _set(device, DEVICE_IFACE, Bonded=dbus.Boolean(True))
        if d.resolved:
            _signal(device, DEVICE_IFACE, {'Paired': dbus.Boolean(True)})
        else:
            d.pending_paired = True

        def encrypted():
            for waiter, _ in pairing.waiters:
                waiter()
        _call_peer('Encrypt', d.address, ok=encrypted,
                   fail=lambda e: [f(e) for _, f in pairing.waiters])
        return False

    def rejected(_):
        if d.pairing is pairing:
            _end_pairing(d, _error('AuthenticationRejected', 'Authentication Rejected'))

    if d.security == 'passkey':
        agent.DisplayPasskey(dbus.ObjectPath(d.path), dbus.UInt32(MOCK_PASSKEY), dbus.UInt16(0),
                             dbus_interface=AGENT_IFACE, reply_handler=lambda: None,
                             error_handler=lambda e: None)
        if _operator_types:
            GLib.timeout_add(OPERATOR_MS, bonded)
    elif d.security == 'justworks' and not bonding:
        agent.RequestAuthorization(dbus.ObjectPath(d.path), dbus_interface=AGENT_IFACE,
                                   reply_handler=bonded, error_handler=rejected)
    else:
        GLib.idle_add(bonded)
    return None


def DevicePair(device, sender, ok, fail):
    d = device.mock_device
    if d.paired:
        return fail(_error('AlreadyExists', 'Already Exists'))
    if not d.connected or d.pairing:
        return fail(_error('Failed' if not d.connected else 'InProgress', 'Cannot pair now'))
    return _pair(d, True, ok, fail, sender)


def DeviceCancelPairing(device):
    '''src/device.c cancel_pairing: only a pairing that Pair started can be cancelled.'''
    d = device.mock_device
    if not d.pairing or not d.pairing.bonding:
        raise _error('DoesNotExist', 'Does Not Exist')
    agent = d.pairing.agent
    _end_pairing(d, _error('AuthenticationCanceled', 'Authentication Canceled'))
    if agent is not None:
        agent.Cancel(dbus_interface=AGENT_IFACE, reply_handler=lambda: None,
                     error_handler=lambda e: None)


ASYNC = {'async_callbacks': ('ok', 'fail')}
SENDER = dict(ASYNC, sender_keyword='sender')
# The methods this template serves itself: name, in and out signatures, function, options.
METHODS = {
    DEVICE_IFACE: [('Connect', '', '', DeviceConnect, ASYNC),
                   ('Disconnect', '', '', DeviceDisconnect, ASYNC),
                   ('Pair', '', '', DevicePair, SENDER),
                   ('CancelPairing', '', '', DeviceCancelPairing, {})],
    CHAR_IFACE: [('ReadValue', 'a{sv}', 'ay', CharReadValue, ASYNC),
                 ('WriteValue', 'aya{sv}', '', CharWriteValue, ASYNC),
                 ('StartNotify', '', '', CharStartNotify, SENDER),
                 ('StopNotify', '', '', CharStopNotify, SENDER)],
    DESC_IFACE: [('ReadValue', 'a{sv}', 'ay', DescReadValue, {}),
                 ('WriteValue', 'aya{sv}', '', DescWriteValue, {})],
}


def load(mock, parameters):
    mock.AddTemplate('bluez5', parameters)
    manager = mockobject.objects['/org/bluez']
    for name, in_sig, fn in (('RegisterAgent', 'os', RegisterAgent),
                             ('UnregisterAgent', 'o', UnregisterAgent),
                             ('RequestDefaultAgent', 'o', RequestDefaultAgent)):
        _install(manager, AGENT_MANAGER_IFACE, name, in_sig, '', fn, {'sender_keyword': 'sender'})
    global _bus  # pylint: disable=global-statement
    _bus = mock.connection
    for name, handler in (('Notified', _on_notified), ('Dropped', _on_dropped),
                          ('Advertising', _on_advertising)):
        _bus.add_signal_receiver(handler, signal_name=name, dbus_interface=PEER_IFACE,
                                byte_arrays=True)
