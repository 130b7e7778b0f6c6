#pragma once

#include "platform/usb/UsbHost.h"

#include <memory>

class UsbDevice;
class UsbInterface;

/** Discovery and hot-plug of the K7 (vendor 0x309C, product 0x0007): plain functions over
    process-wide handles, all used on the main thread. */

/** Every control request goes through it; set by usbDeviceAdded, kept after the device left. */
extern std::shared_ptr<UsbInterface> usbInterfaceHandle;
/** The device of the last arrival; kept, never used for requests. */
extern std::shared_ptr<UsbDevice> usbDeviceHandle;
/** Arrived devices not taken yet; drained by usbDeviceRemoved. */
extern UsbDeviceList usbArrivalIterator;
/** Devices of the current removal notification. */
extern UsbDeviceList usbRemovalIterator;

/** Starts discovery and hot-plug notifications. A K7 already plugged in is reported from inside
    this call ("rawDeviceAdded"); later arrivals and removals come from the main event loop.
    Main thread; once per process (a second call does nothing). Without a usable host it prints
    why and returns: the program runs without a device. */
void usbStartMonitoring();

/** The arrival callback: takes devices from `iterator` until one can be set up, stores its
    identity in the shared state and posts "rawDeviceAdded" with {"uid": ...}. `refcon` is
    ignored. Main thread. */
void usbDeviceAdded(void *refcon, UsbDeviceList &iterator);

/** The removal callback: posts "rawDeviceRemoved" unless `refcon` is the text "remove", then
    drops the devices of `iterator` and of usbArrivalIterator. The handles stay as they are.
    Main thread. */
void usbDeviceRemoved(void *refcon, UsbDeviceList &iterator);

/** Releases usbInterfaceHandle and then usbDeviceHandle without clearing them: later requests
    fail with "do request error". Main thread. */
void usbReleaseHandles();

/** The host behind the USB layer: the one installed, else the one UsbHost::createDefault()
    chooses at first use (null when USB is unavailable). Main thread. */
std::shared_ptr<UsbHost> usbHost();

/** Puts `host` behind the USB layer (tests) and forgets the handles, iterators and monitoring
    of the previous one, so usbStartMonitoring may run again. Main thread. */
void usbInstallHost(std::shared_ptr<UsbHost> host);
