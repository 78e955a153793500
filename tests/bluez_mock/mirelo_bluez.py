'''Mock bluetoothd for mirelo-ota's tests: the bluez5 template, plus what it lacks.

Devices are served by the peer program (tests/bluez_mock/peer), which hosts the simulated
device models: this template forwards a device's link, its GATT reads and writes and its
notification switches to the peer, and turns what the peer says (notifications, a link the
device ended, a restart) into BlueZ's signals. It adds:
- GattService1 / GattCharacteristic1 / GattDescriptor1 objects under a connected device,
  named serviceXXXX / charXXXX / descXXXX after their handles, announced with
  InterfacesAdded after Connect answered, then ServicesResolved (optionally too early);
- ReadValue / WriteValue / StartNotify / StopNotify with ATT errors as BlueZ reports them,
  InProgress for a second operation on a characteristic, and injected errors;
- Pair through the registered agent: DisplayPasskey (passkey devices, typed by the
  simulated operator after OPERATOR_MS) or RequestConfirmation (Just Works);
- discovery that lists the peer's devices and refreshes their RSSI while it runs, and
  answers InProgress to a second StartDiscovery;
- org.bluez.Mock methods for the tests: AddMockDevice, RemoveMockDevice, SetEarlyResolve,
  InjectError, EmitNotification, ChangeMockDatabase, EchoReads.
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
CCCD_UUID = '00002902-0000-1000-8000-00805f9b34fb'
FLAGS = [(0x02, 'read'), (0x04, 'write-without-response'), (0x08, 'write'),
         (0x10, 'notify'), (0x20, 'indicate')]

_bluez5 = mockobject.load_module('bluez5')
devices = {}  # address -> _Device
_bus = None   # the mock's own connection


class _Device:
    def __init__(self, address, name, appearance, security):
        self.address, self.name, self.appearance, self.security = (
            address, name, appearance, security)
        self.path = f"{ADAPTER_PATH}/dev_{address.upper().replace(':', '_')}"
        self.listed = self.removed = self.connected = self.paired = False
        self.advertising = True
        self.link = 0          # bumped at every link's end: late work of an old link is dropped
        self.gatt = []         # GATT object paths, in the order exported
        self.entries = []      # the database the peer answered at the last Connect
        self.echo_reads = None  # None: reads answer without a Value signal; else see EchoReads
        self.early_ms = 0      # > 0: ServicesResolved before the characteristics are exported
        self.errors = {}       # (uuid, 'read'|'write'|'notify') -> [name, count left]
        self.pairing = None    # the fail callback of a Pair under way


def _error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def _att_error(status):
    '''The error BlueZ answers an ATT error status with.'''
    if status in (0x02, 0x03):
        return _error('NotPermitted', ('Read' if status == 0x02 else 'Write') + ' not permitted')
    if status in (0x05, 0x08):
        return _error('NotAuthorized', 'Not Authorized')
    if status in (0x0C, 0x0F):
        return _error('NotPermitted', 'Not paired')
    return _error('Failed', f'Operation failed with ATT error: 0x{status:02x}')


def _peer():
    return _bus.get_object(PEER_NAME, PEER_PATH, introspect=False)


def _call_peer(method, *args, ok, fail):
    '''Calls the peer without blocking the mock; a peer error fails the caller.'''
    getattr(_peer(), method)(*args, dbus_interface=PEER_IFACE, byte_arrays=True,
                             reply_handler=ok,
                             error_handler=lambda e: fail(_error('Failed', str(e))))


def _set(obj, iface, **props):
    obj.props[iface].update(props)
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s')])


def _install(obj, iface, name, in_sig, out_sig, fn, options):
    '''Puts `fn` on `obj` as method `name` of `iface`, replacing one of the same name. The
    methods are made here, not at module level, so that loading the template does not put
    them on the main object too.'''
    method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                                 **options)(fn)
    obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', method)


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

def _list(d):
    '''Makes the device known to BlueZ: its Device1 object.'''
    props = {
        'Address': dbus.String(d.address), 'AddressType': dbus.String('public'),
        'Alias': dbus.String(d.name if d.name is not None else d.address.replace(':', '-')),
        'Paired': dbus.Boolean(False), 'Bonded': dbus.Boolean(False),
        'Trusted': dbus.Boolean(False), 'Blocked': dbus.Boolean(False),
        'LegacyPairing': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False), 'RSSI': dbus.Int16(-60),
        'UUIDs': dbus.Array([], signature='s'), 'Adapter': dbus.ObjectPath(ADAPTER_PATH),
    }
    if d.name is not None:
        props['Name'] = dbus.String(d.name)
    if d.appearance:
        props['Appearance'] = dbus.UInt16(d.appearance)
    obj = _add_object(d.path, DEVICE_IFACE, props)
    obj.mock_device = d
    d.listed, d.paired = True, False


def _unlist(d):
    if d.connected:
        _call_peer('Disconnect', d.address, ok=lambda: None, fail=lambda e: None)
        _unlink(d, signal=False)
    if d.listed and d.path in mockobject.objects:
        _remove_object(d.path)
    d.listed = False


def _scan_tick():
    adapter = mockobject.objects.get(ADAPTER_PATH)
    if adapter is None or not adapter.props[ADAPTER_IFACE]['Discovering']:
        return False
    for d in devices.values():
        if d.removed or not d.advertising or d.connected:
            continue
        if not d.listed:
            _list(d)
        else:
            rssi = mockobject.objects[d.path].props[DEVICE_IFACE]['RSSI']
            _set(mockobject.objects[d.path], DEVICE_IFACE, RSSI=dbus.Int16(-121 - rssi))
    return True


def StartDiscovery(adapter):
    if adapter.props[ADAPTER_IFACE]['Discovering']:
        raise _error('InProgress', 'Operation already in progress')
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(True))
    _scan_tick()
    GLib.timeout_add(ADVERTISING_MS, _scan_tick)


def StopDiscovery(adapter):
    if not adapter.props[ADAPTER_IFACE]['Discovering']:
        raise _error('Failed', 'No discovery started')
    _set(adapter, ADAPTER_IFACE, Discovering=dbus.Boolean(False))


def RemoveDevice(adapter, path):
    d = next((d for d in devices.values() if d.path == path and d.listed), None)
    if d is None:
        raise _error('DoesNotExist', 'Does Not Exist')
    _unlist(d)  # it is listed again when a discovery sees it


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='s')
def AddMockAdapter(self):
    '''The adapter hci0, with the discovery and device removal of this template.'''
    path = _bluez5.AddAdapter(self, 'hci0', 'mirelo-mock')
    adapter = mockobject.objects[path]
    for name, fn in (('StartDiscovery', StartDiscovery), ('StopDiscovery', StopDiscovery),
                     ('RemoveDevice', RemoveDevice)):
        adapter.AddMethod(ADAPTER_IFACE, name, 'o' if name == 'RemoveDevice' else '', '', fn)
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
    for path in reversed(d.gatt):
        _remove_object(path)
    d.gatt = []
    _export(d, d.entries, int(shift))


@dbus.service.method(MOCK_IFACE, in_signature='sbay', out_signature='')
def EchoReads(self, address, on, notified):
    '''While `on`, a characteristic read announces the value it read as a change of Value
    before its answer, as bluetoothd does. A non-empty `notified` is sent first as a
    notification of that characteristic, as if the device notified while the read was
    outstanding.'''
    devices[str(address)].echo_reads = bytes(notified) if on else None


# --- links and the GATT database ---

def DeviceConnect(device, ok, fail):
    d = device.mock_device
    if d.connected:
        return fail(_error('AlreadyConnected', 'Already Connected'))

    def linked(entries):
        d.connected = True
        _set(device, DEVICE_IFACE, Connected=dbus.Boolean(True))
        ok()
        _export(d, entries)

    _call_peer('Connect', d.address, d.paired, ok=linked,
               fail=lambda e: fail(_error('Failed', 'le-connection-abort-by-local')))


def DeviceDisconnect(device, ok, fail):
    d = device.mock_device
    if not d.connected:
        return fail(_error('NotConnected', 'Not Connected'))
    _unlink(d)
    _call_peer('Disconnect', d.address, ok=ok, fail=fail)


def _export(d, entries, shift=0):
    '''Exports the database the peer answered, then sets ServicesResolved. The object names
    carry the handles moved up by `shift`; the peer is still asked by its own handles.'''
    d.entries = entries
    link = d.link
    paths = {}
    later = []
    for kind, handle, parent, uuid, properties in entries:
        if kind == 0:
            path = paths[handle] = f'{d.path}/service{handle + shift:04x}'
            add = (path, SERVICE_IFACE, {
                'UUID': dbus.String(uuid), 'Device': dbus.ObjectPath(d.path),
                'Primary': dbus.Boolean(True), 'Includes': dbus.Array([], signature='o')}, None)
        elif kind == 1:
            path = paths[handle] = f'{paths[parent]}/char{handle + shift:04x}'
            flags = [name for bit, name in FLAGS if properties & bit]
            add = (path, CHAR_IFACE, {
                'UUID': dbus.String(uuid), 'Service': dbus.ObjectPath(paths[parent]),
                'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(flags, signature='s')}, handle + 1)
        else:
            path = f'{paths[parent]}/desc{handle + shift:04x}'
            add = (path, DESC_IFACE, {
                'UUID': dbus.String(uuid), 'Characteristic': dbus.ObjectPath(paths[parent]),
                'Value': dbus.Array([], signature='y'), 'Flags': dbus.Array([], signature='s')},
                None)
        if d.early_ms and kind != 0:
            later.append(add)
        else:
            _add_gatt(d, *add)

    def rest():
        if d.link == link and d.connected:
            for add in later:
                _add_gatt(d, *add)
            if not d.early_ms:
                _set(mockobject.objects[d.path], DEVICE_IFACE, ServicesResolved=dbus.Boolean(True))
        return False

    if d.early_ms:
        _set(mockobject.objects[d.path], DEVICE_IFACE, ServicesResolved=dbus.Boolean(True))
        GLib.timeout_add(d.early_ms, rest)
    else:
        rest()


def _add_gatt(d, path, iface, props, value_handle):
    obj = _add_object(path, iface, props)
    obj.mock_device, obj.value_handle, obj.busy = d, value_handle, False
    d.gatt.append(path)


def _unlink(d, signal=True):
    '''The link is gone: Connected and ServicesResolved turn false (unless `signal` is off, for
    a device that vanishes), then the GATT objects go.'''
    d.link += 1
    d.connected = False
    if d.pairing:
        d.pairing(_error('AuthenticationCanceled', 'Authentication Canceled'))
        d.pairing = None
    if signal:
        _set(mockobject.objects[d.path], DEVICE_IFACE, Connected=dbus.Boolean(False),
             ServicesResolved=dbus.Boolean(False))
    for path in reversed(d.gatt):
        _remove_object(path)
    d.gatt = []


def _injected(d, uuid, operation):
    '''The error injected for this operation, if one is left.'''
    entry = d.errors.get((uuid, operation))
    if not entry or entry[1] <= 0:
        return None
    entry[1] -= 1
    name, _, status = entry[0].partition(':')
    return _att_error(int(status, 16)) if status else _error(name, name)


def _att_call(char, operation, method, args, done, fail):
    '''Forwards one ATT operation to the peer, one at a time per characteristic.'''
    d = char.mock_device
    error = _injected(d, char.props[CHAR_IFACE]['UUID'], operation)
    if error is None and not d.connected:
        error = _error('Failed', 'Not connected')
    if error is None and char.busy:
        error = _error('InProgress', 'In Progress')
    if error is not None:
        return fail(error)
    char.busy = True

    def answered(status, *value):
        char.busy = False
        if status:
            fail(_att_error(status))
        else:
            done(*value)

    def failed(e):
        char.busy = False
        fail(e)

    _call_peer(method, d.address, dbus.UInt16(char.value_handle), *args, ok=answered, fail=failed)


def CharReadValue(char, options, ok, fail):
    d = char.mock_device

    def done(value):
        # A read refreshes the cached value; it is signalled only while EchoReads is on.
        if d.echo_reads is not None:
            if d.echo_reads:
                _notified(d, char.value_handle, d.echo_reads)
            _set(char, CHAR_IFACE, Value=dbus.Array(bytes(value), signature='y'))
        else:
            char.props[CHAR_IFACE]['Value'] = dbus.Array(bytes(value), signature='y')
        ok(dbus.Array(bytes(value), signature='y'))
    _att_call(char, 'read', 'Read', (), done, fail)


def CharWriteValue(char, value, options, ok, fail):
    _att_call(char, 'write', 'Write', (dbus.Array(bytes(value), signature='y'),),
              lambda: ok(), fail)


def CharStartNotify(char, ok, fail):
    if char.props[CHAR_IFACE]['Notifying']:
        return fail(_error('InProgress', 'In Progress'))
    # BlueZ picks notifications when the characteristic offers both.
    mode = 1 if 'notify' in char.props[CHAR_IFACE]['Flags'] else 2

    def done():
        _set(char, CHAR_IFACE, Notifying=dbus.Boolean(True))
        ok()
    _att_call(char, 'notify', 'Configure', (dbus.UInt16(mode),), done, fail)


def CharStopNotify(char, ok, fail):
    if not char.props[CHAR_IFACE]['Notifying']:
        return fail(_error('Failed', 'No notify session started'))
    _set(char, CHAR_IFACE, Notifying=dbus.Boolean(False))
    _att_call(char, 'notify', 'Configure', (dbus.UInt16(0),), lambda: ok(), fail)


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
    _bluez5.RegisterAgent(manager, agent_path, capability)
    manager.agent_senders[str(agent_path)] = sender


def _agent():
    manager = mockobject.objects['/org/bluez']
    path = manager.default_agent
    if path is None:
        return None
    return _bus.get_object(manager.agent_senders[str(path)], path, introspect=False)


def DevicePair(device, ok, fail):
    d = device.mock_device
    if d.paired:
        return fail(_error('AlreadyExists', 'Already Exists'))
    if not d.connected or d.pairing:
        return fail(_error('Failed' if not d.connected else 'InProgress', 'Cannot pair now'))
    agent = _agent()
    if agent is None and d.security != 'none':
        return fail(_error('AuthenticationFailed', 'Authentication Failed'))
    link = d.link
    d.pairing = fail

    def bonded(*_):
        if d.link != link or d.pairing is not fail:
            return False
        d.pairing = None
        d.paired = True
        _set(device, DEVICE_IFACE, Paired=dbus.Boolean(True), Bonded=dbus.Boolean(True))
        _call_peer('Encrypt', d.address, ok=ok, fail=fail)
        return False

    def rejected(e):
        if d.pairing is fail:
            d.pairing = None
            fail(_error('AuthenticationRejected', 'Authentication Rejected'))

    if d.security == 'passkey':
        agent.DisplayPasskey(dbus.ObjectPath(d.path), dbus.UInt32(MOCK_PASSKEY), dbus.UInt16(0),
                             dbus_interface=AGENT_IFACE, reply_handler=lambda: None,
                             error_handler=lambda e: None)
        GLib.timeout_add(OPERATOR_MS, bonded)
    elif d.security == 'justworks':
        agent.RequestConfirmation(dbus.ObjectPath(d.path), dbus.UInt32(MOCK_PASSKEY),
                                  dbus_interface=AGENT_IFACE, reply_handler=bonded,
                                  error_handler=rejected)
    else:
        bonded()


def DeviceCancelPairing(device):
    d = device.mock_device
    if not d.pairing:
        raise _error('DoesNotExist', 'Does Not Exist')
    d.pairing(_error('AuthenticationCanceled', 'Authentication Canceled'))
    d.pairing = None
    agent = _agent()
    if agent is not None:
        agent.Cancel(dbus_interface=AGENT_IFACE, reply_handler=lambda: None,
                     error_handler=lambda e: None)


ASYNC = {'async_callbacks': ('ok', 'fail')}
# The methods this template serves itself: name, in and out signatures, function, options.
METHODS = {
    DEVICE_IFACE: [('Connect', '', '', DeviceConnect, ASYNC),
                   ('Disconnect', '', '', DeviceDisconnect, ASYNC),
                   ('Pair', '', '', DevicePair, ASYNC),
                   ('CancelPairing', '', '', DeviceCancelPairing, {})],
    CHAR_IFACE: [('ReadValue', 'a{sv}', 'ay', CharReadValue, ASYNC),
                 ('WriteValue', 'aya{sv}', '', CharWriteValue, ASYNC),
                 ('StartNotify', '', '', CharStartNotify, ASYNC),
                 ('StopNotify', '', '', CharStopNotify, ASYNC)],
    DESC_IFACE: [('ReadValue', 'a{sv}', 'ay', DescReadValue, {}),
                 ('WriteValue', 'aya{sv}', '', DescWriteValue, {})],
}


def load(mock, parameters):
    mock.AddTemplate('bluez5', parameters)
    manager = mockobject.objects['/org/bluez']
    manager.agent_senders = {}
    _install(manager, AGENT_MANAGER_IFACE, 'RegisterAgent', 'os', '', RegisterAgent,
             {'sender_keyword': 'sender'})
    global _bus  # pylint: disable=global-statement
    _bus = mock.connection
    for name, handler in (('Notified', _on_notified), ('Dropped', _on_dropped),
                          ('Advertising', _on_advertising)):
        _bus.add_signal_receiver(handler, signal_name=name, dbus_interface=PEER_IFACE,
                                byte_arrays=True)
