#!/usr/bin/python3
"""A stand-in for bluetoothd on a private D-Bus, with a trainer, a heart-rate
strap, a speed/cadence sensor and a power meter nearby.

    /usr/bin/python3 tests/bluez/mock_bluez.py [--bus ADDRESS] [--commands]
        [--known KIND,...] [--emit-interval SECONDS] [--no-adapter] [--fec-trainer]
        [--log PATH]

Starts a private dbus-daemon (unless --bus names a running one), puts
python-dbusmock's BlueZ template on it with adapter hci0, prints one line

    DBUS_SYSTEM_BUS_ADDRESS=<address>

once everything is in place, and runs until SIGTERM or SIGINT (with
--commands: until standard input closes), then stops the daemon it started.
Run the program under test with that variable in its environment, e.g.

    exec 3< <(exec /usr/bin/python3 tests/bluez/mock_bluez.py --emit-interval 1)
    mock=$!
    read -r line <&3 && export "$line"
    ./build/tavrin-ble-server serve          # scan, connect, ... then stop it
    kill "$mock"

Devices (KIND  address            name             services):
    trainer  F0:00:00:00:00:01  Tavrin Trainer   Fitness Machine (its control
                                                 point answers 80 <op> 01; its
                                                 Feature and power, resistance
                                                 and inclination ranges read
                                                 0-2000 W, 0-100.0, +-20.0 %)
    hrm      F0:00:00:00:00:02  Tavrin HR Strap  Heart Rate (name in the scan
                                                 response, so it fills in late)
    csc      F0:00:00:00:00:03  Tavrin Cadence   Cycling Speed and Cadence
    power    F0:00:00:00:00:04  Tavrin Power     Cycling Power
    fec      F0:00:00:00:00:05  Tavrin FE-C      FE-C over BLE, only with
                                                 --fec-trainer (its pages:
                                                 General FE Data and Specific
                                                 Trainer Data, with the ERG
                                                 target as power once one is
                                                 set; Capabilities and Command
                                                 Status when asked; a Command
                                                 Status after each control
                                                 page; a lost link forgets the
                                                 target)
BlueZ hears them once a discovery starts, as it would devices advertising
nearby; those named by --known exist from the start, as devices BlueZ
remembers. Connecting one resolves its GATT services. With --emit-interval,
every characteristic that notifies sends a measurement that often.

Commands (--commands): one per line on standard input, each answered by one
line on standard output, "ok [...]" or "error <text>". ADDR is a device
address, UUID a characteristic (16-bit short form or full), HEX bytes.
    notify ADDR UUID HEX          the characteristic sends HEX
    writes ADDR UUID              "ok TYPE:HEX ..." for each WriteValue so far
    calls ADDR|adapter [UUID] METHOD    "ok N": how often METHOD was called
    fail ADDR|adapter [UUID] METHOD ERROR-NAME MESSAGE...
                                  the next call of METHOD fails so
    abort-connect ADDR            the next Connect brings the link up, drops it
                                  and fails with le-connection-abort-by-local
    stall ADDR                    the next Connect brings the link up, but its
                                  services never resolve
    hide-services ADDR            its services resolve, but BlueZ exports none
    drop ADDR                     the link drops
    mute ADDR                     the device's measurements stop; its link
                                  stays up and answers reads, as a sensor's
                                  does while the rider coasts
    hang ADDR                     its link stays up but carries nothing: no
                                  measurements, and reads are never answered
    unmute ADDR                   measurements and answers go on again
    remove ADDR                   BlueZ forgets the device
    advertise ADDR                the device is heard
    state ADDR                    "ok connected=B resolved=B known=B"
    discovering                   "ok B"
    power on|off                  the adapter's power
    block                         the adapter is powered off by rfkill
    remove-adapter                the adapter goes, with its devices
    stop-bluez | start-bluez      bluetoothd leaves the bus, or comes back
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import dbus
import dbus.mainloop.glib
import dbus.service
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.bluez'
OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
SERVICE = 'org.bluez.GattService1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
ADAPTER_PATH = '/org/bluez/hci0'


def full_uuid(uuid):
    uuid = uuid.lower()
    return f'0000{uuid}-0000-1000-8000-00805f9b34fb' if len(uuid) == 4 else uuid


class Emitter:
    """Measurements that change a little each time, in the services' formats."""

    def __init__(self):
        self.tick = 0

    def value(self, uuid):
        t = self.tick
        if uuid == full_uuid('2a37'):
            return [0x00, 120 + t % 20]
        if uuid == full_uuid('2ad2'):  # speed, cadence, power
            return [0x44, 0x00, 0xb8, 0x0b, 180 + t % 10, 0x00, 200 + t % 20, 0x00]
        if uuid == full_uuid('2a63'):
            return [0x00, 0x00, 180 + t % 40, 0x00]
        if uuid == full_uuid('2a5b'):  # wheel and crank revolutions with event times
            wheel, crank, time = 10 * t, t, (1024 * t) & 0xFFFF
            return (list(wheel.to_bytes(4, 'little')) + list(time.to_bytes(2, 'little')) +
                    list(crank.to_bytes(2, 'little')) + list(time.to_bytes(2, 'little')))
        return None


# (name, [(service, [(characteristic, flags, value), ...]), ...])
DEVICES = {
    'trainer': ('F0:00:00:00:00:01', 'Tavrin Trainer', [
        ('1826', [('2acc', ['read'], '02 40 00 00 0c 20 00 00'),
                  ('2ad2', ['notify'], ''),
                  ('2ad5', ['read'], '38 ff c8 00 01 00'),
                  ('2ad6', ['read'], '00 00 e8 03 0a 00'),
                  ('2ad8', ['read'], '00 00 d0 07 01 00'),
                  ('2ad9', ['write', 'indicate'], ''),
                  ('2ada', ['notify'], '')]),
    ]),
    'hrm': ('F0:00:00:00:00:02', 'Tavrin HR Strap', [
        ('180d', [('2a37', ['notify'], ''), ('2a38', ['read'], '01')]),
    ]),
    'csc': ('F0:00:00:00:00:03', 'Tavrin Cadence', [
        ('1816', [('2a5b', ['notify'], ''), ('2a5c', ['read'], '03 00')]),
    ]),
    'power': ('F0:00:00:00:00:04', 'Tavrin Power', [
        ('1818', [('2a63', ['notify'], ''), ('2a65', ['read'], '00 00 00 00')]),
    ]),
}
NAME_IN_SCAN_RESPONSE = {'hrm'}

FEC_SERVICE = '6e40fec1-b5a3-f393-e0a9-e50e24dcca9e'
FEC_NOTIFY = '6e40fec2-b5a3-f393-e0a9-e50e24dcca9e'
FEC_WRITE = '6e40fec3-b5a3-f393-e0a9-e50e24dcca9e'
FEC_TRAINER = ('F0:00:00:00:00:05', 'Tavrin FE-C', [
    (FEC_SERVICE, [(FEC_NOTIFY, ['notify'], ''), (FEC_WRITE, ['write-without-response', 'write'], '')]),
])


def fec_frame(page):
    """An ANT broadcast message on channel 5, as FE-C over BLE carries it."""
    body = [0xa4, 9, 0x4e, 0x05] + list(page)
    checksum = 0
    for b in body:
        checksum ^= b
    return body + [checksum]


class FecTrainer:
    """The FE-C trainer's side of the conversation: pages out, control pages in."""

    CAPABILITIES = [54, 0xff, 0xff, 0xff, 0xff, 0xe8, 0x03, 0x07]  # 1000 N, every mode

    def __init__(self):
        self.target_w = None
        self.status = [71, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]  # no command yet
        self.event = 0

    def lost_link(self):
        self.target_w = None

    def page(self, tick):
        """General FE Data and Specific Trainer Data pages, in turn."""
        if tick % 2:
            return [16, 25, (4 * tick) & 0xff, tick & 0xff, 0xb8, 0x0b, 0xff, 0x34]
        self.event = (self.event + 1) & 0xff
        power = int(self.target_w) if self.target_w is not None else 180 + tick % 20
        return [25, self.event, 85, 0, 0, power & 0xff, (power >> 8) & 0x0f, 0x30]

    def answer(self, value):
        """The page a written frame asks for or reports on, if any."""
        if len(value) != 13 or value[0] != 0xa4:
            return None
        page = [int(b) for b in value[4:12]]
        if page[0] == 70 and page[7] == 1:  # Request Data Page
            return {54: self.CAPABILITIES, 71: self.status}.get(page[6])
        if 48 <= page[0] <= 51:
            if page[0] == 49:
                self.target_w = (page[6] | page[7] << 8) / 4
            elif page[0] in (48, 51):
                self.target_w = None
            self.status = [71, page[0], 0xff, 0] + page[4:8]
            return self.status
        return None


def plain(method):
    """dbusmock runs method code given as a plain function, not a bound method."""
    def call(*args):
        return method(*args)
    return call


# What a mocked method's code returns to leave the call unanswered.
HELD = object()


def answer_through_callbacks(obj, interface, name, in_sig, out_sig):
    """Swaps the mocked method `name` of `obj` for one that dbus-python
    answers through reply callbacks, so that its code can return HELD and
    leave the call unanswered, as a hung link does: only the caller's own
    timeout ends its wait. Calls are logged and counted as before."""
    code = obj.methods[interface][name][2]

    def method(target, options, reply, _fail):
        value = mockobject.DBusMockObject.mock_method(target, interface, name, in_sig, options)
        if value is not HELD:
            reply(value)

    method.__name__ = name
    exported = dbus.service.method(interface, in_signature=in_sig, out_signature=out_sig,
                                   async_callbacks=('reply', '_fail'))(method)
    obj.methods[interface][name] = (in_sig, out_sig, code, exported)


def hex_bytes(text):
    return dbus.Array([dbus.Byte(int(b, 16)) for b in text.split()], signature='y')


class Mock:
    def __init__(self, bus, emit_interval, log, fec_trainer=False):
        self.bus = bus
        self.emitter = Emitter()
        self.devices = dict(DEVICES, fec=FEC_TRAINER) if fec_trainer else DEVICES
        self.fec = FecTrainer()
        self.muted = set()
        self.hung = set()
        self.failures = {}   # (path, method) -> [(name, message)]
        self.abort_next = set()
        self.stall_next = set()
        self.hidden = set()
        self.resolved_once = set()
        self.bus_name = dbus.service.BusName(BUS_NAME, self.bus, allow_replacement=True, replace_existing=True,
                                             do_not_queue=True)
        self.root = mockobject.DBusMockObject(self.bus_name, '/', OBJECT_MANAGER, {}, log, True)
        self.root.AddTemplate('bluez5', None)
        mockobject.objects['/'] = self.root
        if emit_interval > 0:
            GLib.timeout_add(int(emit_interval * 1000), self.emit_measurements)

    # --- helpers -------------------------------------------------------------

    def obj(self, path):
        return mockobject.objects.get(path)

    def set_props(self, path, interface, props, invalidated=()):
        obj = self.obj(path)
        for key, value in props.items():
            obj.props.setdefault(interface, {})[key] = value
        obj.EmitSignal(PROPERTIES, 'PropertiesChanged', 'sa{sv}as',
                       [interface, dbus.Dictionary(props, signature='sv'), dbus.Array(invalidated, signature='s')])

    def add_object(self, path, interface, props, methods):
        self.root.AddObject(path, interface, props, methods)
        self.root.EmitSignal(OBJECT_MANAGER, 'InterfacesAdded', 'oa{sa{sv}}',
                             [dbus.ObjectPath(path), {interface: props}])

    def remove_object(self, path):
        obj = self.obj(path)
        interfaces = [i for i in obj.props if i in (ADAPTER, DEVICE, SERVICE, CHARACTERISTIC)]
        self.root.RemoveObject(path)
        self.root.EmitSignal(OBJECT_MANAGER, 'InterfacesRemoved', 'oas',
                             [dbus.ObjectPath(path), dbus.Array(interfaces, signature='s')])

    def maybe_fail(self, path, method):
        queue = self.failures.get((path, method))
        if queue:
            name, message = queue.pop(0)
            raise dbus.exceptions.DBusException(message, name=name)

    def later(self, ms, fn):
        def once():
            fn()
            return False
        GLib.timeout_add(ms, once)

    @staticmethod
    def device_path(address):
        return f"{ADAPTER_PATH}/dev_{address.replace(':', '_').upper()}"

    def kind_of(self, address):
        for kind, (addr, _, _) in self.devices.items():
            if addr.upper() == address.upper():
                return kind
        raise ValueError(f'no device {address}')

    def characteristic_path(self, address, uuid):
        for path, obj in mockobject.objects.items():
            props = obj.props.get(CHARACTERISTIC)
            if path.startswith(self.device_path(address) + '/') and props and props['UUID'] == full_uuid(uuid):
                return path
        raise ValueError(f'no characteristic {uuid} on {address} (not connected yet?)')

    def target(self, words):
        """ADDR|adapter [UUID] -> object path, rest of words."""
        if words[0] == 'adapter':
            return ADAPTER_PATH, words[1:]
        if len(words) > 2 and not words[1][0].isupper():
            return self.characteristic_path(words[0], words[1]), words[2:]
        return self.device_path(words[0]), words[1:]

    def device_connected(self, char_path):
        device = self.obj(char_path.rsplit('/', 2)[0])
        return bool(device and device.props[DEVICE]['Connected'])

    # --- bluetoothd on and off the bus ----------------------------------------
    # (self.bus_name stays referenced: dropping it would release the name.)

    def start_bluez(self):
        self.bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)

    def stop_bluez(self):
        self.bus.release_name(BUS_NAME)

    # --- the adapter ----------------------------------------------------------

    def add_adapter(self):
        self.root.AddAdapter('hci0', 'tavrin-mock')
        adapter = self.obj(ADAPTER_PATH)
        adapter.AddMethods(ADAPTER, [
            ('SetDiscoveryFilter', 'a{sv}', '', plain(self.set_discovery_filter)),
            ('StartDiscovery', '', '', plain(self.start_discovery)),
            ('StopDiscovery', '', '', plain(self.stop_discovery)),
        ])

    def require_powered(self, adapter):
        if not adapter.props[ADAPTER]['Powered']:
            raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')

    def set_discovery_filter(self, adapter, discovery_filter):
        self.maybe_fail(adapter.path, 'SetDiscoveryFilter')
        self.require_powered(adapter)
        adapter.props[ADAPTER]['DiscoveryFilter'] = discovery_filter

    def start_discovery(self, adapter):
        self.maybe_fail(adapter.path, 'StartDiscovery')
        self.require_powered(adapter)
        if adapter.props[ADAPTER]['Discovering']:
            raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')
        self.set_props(ADAPTER_PATH, ADAPTER, {'Discovering': dbus.Boolean(True)})
        self.later(10, self.advertise_all)

    def stop_discovery(self, adapter):
        self.maybe_fail(adapter.path, 'StopDiscovery')
        if not adapter.props[ADAPTER]['Discovering']:
            raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
        self.set_props(ADAPTER_PATH, ADAPTER, {'Discovering': dbus.Boolean(False)})

    def discovering(self):
        adapter = self.obj(ADAPTER_PATH)
        return bool(adapter and adapter.props[ADAPTER]['Discovering'])

    def advertise_all(self):
        if self.discovering():
            for address, _, _ in self.devices.values():
                self.advertise(address)

    def power(self, on, blocked=False):
        props = {'Powered': dbus.Boolean(on)}
        if blocked:
            props['PowerState'] = dbus.String('off-blocked')
        if not on:
            props['Discovering'] = dbus.Boolean(False)
            for address, _, _ in self.devices.values():
                self.drop(address)
        self.set_props(ADAPTER_PATH, ADAPTER, props)

    def remove_adapter(self):
        for path in sorted((p for p in mockobject.objects if p.startswith(ADAPTER_PATH + '/')), reverse=True):
            self.remove_object(path)
        self.remove_object(ADAPTER_PATH)
        self.resolved_once.clear()

    # --- devices --------------------------------------------------------------

    def add_device(self, kind):
        address, name, services = self.devices[kind]
        props = {
            'Address': dbus.String(address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(name),
            'Adapter': dbus.ObjectPath(ADAPTER_PATH),
            'UUIDs': dbus.Array([full_uuid(s) for s, _ in services], signature='s'),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'Paired': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Blocked': dbus.Boolean(False),
            'RSSI': dbus.Int16(-60),
        }
        if kind not in NAME_IN_SCAN_RESPONSE:
            props['Name'] = dbus.String(name)
        path = self.device_path(address)
        self.add_object(path, DEVICE, props, [
            ('Connect', '', '', plain(self.connect)),
            ('Disconnect', '', '', plain(self.disconnect)),
        ])
        if kind in NAME_IN_SCAN_RESPONSE:
            self.later(30, lambda: self.obj(path) and self.set_props(path, DEVICE, {'Name': dbus.String(name)}))

    def advertise(self, address):
        path = self.device_path(address)
        device = self.obj(path)
        if device is None:
            self.add_device(self.kind_of(address))
        elif not device.props[DEVICE]['Connected']:
            rssi = -61 if device.props[DEVICE].get('RSSI', -60) == -60 else -60
            self.set_props(path, DEVICE, {'RSSI': dbus.Int16(rssi)})

    def add_gatt_objects(self, kind, device_path):
        _, _, services = self.devices[kind]
        handle = 0x10
        for service_uuid, characteristics in services:
            service_path = f'{device_path}/service{handle:04x}'
            self.add_object(service_path, SERVICE, {
                'UUID': dbus.String(full_uuid(service_uuid)),
                'Primary': dbus.Boolean(True),
                'Device': dbus.ObjectPath(device_path),
                'Includes': dbus.Array([], signature='o'),
            }, [])
            for uuid, flags, value in characteristics:
                handle += 2
                char_path = f'{service_path}/char{handle:04x}'
                self.add_object(char_path, CHARACTERISTIC, {
                    'UUID': dbus.String(full_uuid(uuid)),
                    'Service': dbus.ObjectPath(service_path),
                    'Value': hex_bytes(value),
                    'Notifying': dbus.Boolean(False),
                    'Flags': dbus.Array(flags, signature='s'),
                }, [
                    ('ReadValue', 'a{sv}', 'ay', plain(self.read_value)),
                    ('WriteValue', 'aya{sv}', '', plain(self.write_value)),
                    ('StartNotify', '', '', plain(self.start_notify)),
                    ('StopNotify', '', '', plain(self.stop_notify)),
                ])
                answer_through_callbacks(self.obj(char_path), CHARACTERISTIC, 'ReadValue', 'a{sv}', 'ay')
            handle += 0x10

    def connect(self, device):
        self.maybe_fail(device.path, 'Connect')
        if device.path in self.abort_next:
            self.abort_next.discard(device.path)
            # The link came up after all, and goes again, told after the error.
            self.later(50, lambda: self.set_props(device.path, DEVICE, {'Connected': dbus.Boolean(True)}))
            self.later(250, lambda: self.set_props(device.path, DEVICE, {'Connected': dbus.Boolean(False)}))
            raise dbus.exceptions.DBusException('le-connection-abort-by-local', name='org.bluez.Error.Failed')
        if device.props[DEVICE]['Connected']:
            return
        self.set_props(device.path, DEVICE, {'Connected': dbus.Boolean(True)})
        if device.path in self.stall_next:
            self.stall_next.discard(device.path)
            return
        kind = self.kind_of(device.props[DEVICE]['Address'])
        # Services resolve after Connect has answered, as with BlueZ.
        def resolve():
            if not device.props[DEVICE]['Connected']:
                return
            if device.path not in self.resolved_once and device.path not in self.hidden:
                self.resolved_once.add(device.path)
                self.add_gatt_objects(kind, device.path)
            self.set_props(device.path, DEVICE, {'ServicesResolved': dbus.Boolean(True)})
        self.later(20, resolve)

    def disconnect(self, device):
        self.maybe_fail(device.path, 'Disconnect')
        self.drop(device.props[DEVICE]['Address'])

    def drop(self, address):
        path = self.device_path(address)
        device = self.obj(path)
        if device is None or not device.props[DEVICE]['Connected']:
            return
        for char_path, obj in list(mockobject.objects.items()):
            if char_path.startswith(path + '/') and CHARACTERISTIC in obj.props:
                obj.props[CHARACTERISTIC]['Notifying'] = dbus.Boolean(False)
        if self.kind_of(address) == 'fec':
            self.fec.lost_link()
        self.set_props(path, DEVICE, {'ServicesResolved': dbus.Boolean(False), 'Connected': dbus.Boolean(False)})

    # --- characteristics ------------------------------------------------------

    def require_link(self, characteristic):
        if not self.device_connected(characteristic.path):
            raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.Failed')

    def read_value(self, characteristic, _options):
        self.maybe_fail(characteristic.path, 'ReadValue')
        self.require_link(characteristic)
        if characteristic.path.rsplit('/', 2)[0] in self.hung:
            return HELD
        return characteristic.props[CHARACTERISTIC]['Value']

    def write_value(self, characteristic, value, _options):
        self.maybe_fail(characteristic.path, 'WriteValue')
        self.require_link(characteristic)
        if characteristic.props[CHARACTERISTIC]['UUID'] == full_uuid('2ad9'):
            # A fitness machine's control point answers through indications,
            # and refuses writes while they are off.
            if not characteristic.props[CHARACTERISTIC]['Notifying']:
                raise dbus.exceptions.DBusException('Operation failed with ATT error: 0xfd',
                                                    name='org.bluez.Error.Failed')
            answer = dbus.Array([dbus.Byte(0x80), dbus.Byte(int(value[0])), dbus.Byte(0x01)], signature='y')
            self.later(5, lambda: self.set_props(characteristic.path, CHARACTERISTIC, {'Value': answer}))
        elif characteristic.props[CHARACTERISTIC]['UUID'] == FEC_WRITE:
            page = self.fec.answer(value)
            if page is not None:
                notify_path = self.sibling(characteristic.path, FEC_NOTIFY)
                self.later(5, lambda: self.send(notify_path, fec_frame(page)))

    def start_notify(self, characteristic):
        self.maybe_fail(characteristic.path, 'StartNotify')
        self.require_link(characteristic)
        if not characteristic.props[CHARACTERISTIC]['Notifying']:
            self.set_props(characteristic.path, CHARACTERISTIC, {'Notifying': dbus.Boolean(True)})

    def stop_notify(self, characteristic):
        self.maybe_fail(characteristic.path, 'StopNotify')
        if characteristic.props[CHARACTERISTIC]['Notifying']:
            self.set_props(characteristic.path, CHARACTERISTIC, {'Notifying': dbus.Boolean(False)})

    def sibling(self, char_path, uuid):
        """The characteristic `uuid` of the same service as `char_path`."""
        service = char_path.rsplit('/', 1)[0]
        for path, obj in mockobject.objects.items():
            props = obj.props.get(CHARACTERISTIC)
            if path.startswith(service + '/') and props and props['UUID'] == uuid:
                return path
        raise ValueError(f'no characteristic {uuid} beside {char_path}')

    def send(self, path, value):
        """A notification, when the central listens."""
        obj = self.obj(path)
        if obj and obj.props[CHARACTERISTIC]['Notifying'] and self.device_connected(path):
            self.set_props(path, CHARACTERISTIC, {'Value': dbus.Array(value, signature='y')})

    def emit_measurements(self):
        self.emitter.tick += 1
        for path, obj in list(mockobject.objects.items()):
            props = obj.props.get(CHARACTERISTIC)
            if not props or any(path.startswith(device + '/') for device in self.muted | self.hung):
                continue
            uuid = str(props['UUID'])
            value = fec_frame(self.fec.page(self.emitter.tick)) if uuid == FEC_NOTIFY else self.emitter.value(uuid)
            if value is not None:
                self.send(path, value)
        return True

    # --- commands -------------------------------------------------------------

    def command(self, line):
        words = line.split()
        if not words:
            return 'ok'
        name, args = words[0], words[1:]
        if name == 'notify':
            path = self.characteristic_path(args[0], args[1])
            self.set_props(path, CHARACTERISTIC, {'Value': hex_bytes(' '.join(args[2:]))})
        elif name == 'writes':
            calls = self.obj(self.characteristic_path(args[0], args[1])).call_log
            return 'ok ' + ' '.join(f"{str(c[2][1].get('type', ''))}:{bytes(c[2][0]).hex()}"
                                    for c in calls if c[1] == 'WriteValue')
        elif name == 'calls':
            path, rest = self.target(args)
            return f'ok {sum(1 for c in self.obj(path).call_log if c[1] == rest[0])}'
        elif name == 'fail':
            path, rest = self.target(args)
            self.failures.setdefault((path, rest[0]), []).append((rest[1], ' '.join(rest[2:])))
        elif name == 'abort-connect':
            self.abort_next.add(self.device_path(args[0]))
        elif name == 'stall':
            self.stall_next.add(self.device_path(args[0]))
        elif name == 'hide-services':
            self.hidden.add(self.device_path(args[0]))
        elif name == 'drop':
            self.drop(args[0])
        elif name == 'mute':
            self.muted.add(self.device_path(args[0]))
        elif name == 'hang':
            self.hung.add(self.device_path(args[0]))
        elif name == 'unmute':
            self.muted.discard(self.device_path(args[0]))
            self.hung.discard(self.device_path(args[0]))
        elif name == 'remove':
            path = self.device_path(args[0])
            for child in sorted((p for p in mockobject.objects if p.startswith(path + '/')), reverse=True):
                self.remove_object(child)
            self.remove_object(path)
            self.resolved_once.discard(path)
        elif name == 'advertise':
            self.advertise(args[0])
        elif name == 'state':
            device = self.obj(self.device_path(args[0]))
            props = device.props[DEVICE] if device else {}
            return (f"ok connected={bool(props.get('Connected', False))} "
                    f"resolved={bool(props.get('ServicesResolved', False))} known={device is not None}")
        elif name == 'discovering':
            return f'ok {self.discovering()}'
        elif name == 'power':
            self.power(args[0] == 'on')
        elif name == 'block':
            self.power(False, blocked=True)
        elif name == 'remove-adapter':
            self.remove_adapter()
        elif name == 'stop-bluez':
            self.stop_bluez()
        elif name == 'start-bluez':
            self.start_bluez()
        else:
            return f'error unknown command {name}'
        return 'ok'


def start_daemon(directory):
    config = os.path.join(directory, 'bus.conf')
    with open(config, 'w', encoding='utf-8') as f:
        f.write(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={directory}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
''')
    daemon = subprocess.Popen(['dbus-daemon', f'--config-file={config}', '--print-address=1', '--nofork'],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return daemon, daemon.stdout.readline().strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n', 1)[0])
    parser.add_argument('--bus', help='address of a running bus to use instead of a private one')
    parser.add_argument('--commands', action='store_true', help='read commands from standard input')
    parser.add_argument('--known', default='', help='devices BlueZ knows from the start (comma-separated kinds)')
    parser.add_argument('--emit-interval', type=float, default=0.0, help='seconds between measurements (0: none)')
    parser.add_argument('--no-adapter', action='store_true', help='start without an adapter')
    parser.add_argument('--fec-trainer', action='store_true', help='add the FE-C-over-BLE trainer')
    parser.add_argument('--log', default=os.devnull, help='file for the mock\'s own log of calls')
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix='tavrin-bluez-')
    daemon = None
    try:
        address = args.bus
        if not address:
            daemon, address = start_daemon(directory)
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        bus = dbus.bus.BusConnection(address)
        mock = Mock(bus, args.emit_interval, args.log, args.fec_trainer)
        if not args.no_adapter:
            mock.add_adapter()
            for kind in filter(None, args.known.split(',')):
                mock.add_device(kind)

        loop = GLib.MainLoop()
        for signum in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
        if args.commands:
            def on_input(_fd, condition):
                line = sys.stdin.readline()
                if not line:
                    loop.quit()
                    return False
                try:
                    answer = mock.command(line)
                except Exception as e:  # pylint: disable=broad-except
                    answer = f'error {e}'
                print(answer, flush=True)
                return True
            GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_input)

        print(f'DBUS_SYSTEM_BUS_ADDRESS={address}', flush=True)
        loop.run()
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == '__main__':
    main()
