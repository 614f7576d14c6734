/*
 * Holds the D-Bus strings as constants, so that calls, interface lookups and error checks all
 * spell them the same way. They are plain character pointers: compare them with a std::string on
 * one side, as is_error() does, because == between two pointers compares addresses.
 */
#pragma once

// The bus names, object paths, interfaces and error names the BlueZ stack
// talks to.
namespace tavrin::ble::stack::bluez::names {

inline constexpr const char* LOG_CHANNEL = "tavrin.ble.bluez";

inline constexpr const char* BLUEZ = "org.bluez";
inline constexpr const char* BLUEZ_ROOT = "/";

inline constexpr const char* DBUS = "org.freedesktop.DBus";
inline constexpr const char* DBUS_PATH = "/org/freedesktop/DBus";
inline constexpr const char* OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager";

// The bus's signal that bluetoothd came, went or was replaced.
inline constexpr const char* BLUEZ_OWNER_CHANGED_MATCH =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";

// ObjectTree keeps state for these four interfaces and skips the others, so a further one needs a
// state type and a branch there too.
inline constexpr const char* ADAPTER = "org.bluez.Adapter1";
inline constexpr const char* DEVICE = "org.bluez.Device1";
inline constexpr const char* GATT_SERVICE = "org.bluez.GattService1";
inline constexpr const char* GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1";

inline constexpr const char* ERROR_IN_PROGRESS = "org.bluez.Error.InProgress";
inline constexpr const char* ERROR_NOT_READY = "org.bluez.Error.NotReady";
// Not only received from the bus: BusConnection also raises it itself, for calls made or still
// waiting once the connection is lost.
inline constexpr const char* ERROR_DISCONNECTED = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* ERROR_ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* ERROR_NAME_HAS_NO_OWNER = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr const char* ERROR_SERVICE_UNKNOWN = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr const char* ERROR_UNKNOWN_OBJECT = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";

}  // namespace tavrin::ble::stack::bluez::names
