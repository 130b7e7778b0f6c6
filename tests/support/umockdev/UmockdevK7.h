#pragma once

#include <memory>
#include <string>

class K7DeviceModel;
// umockdev (GLib) stays out of this header: its "signals" clashes with Qt's keyword
struct _UMockdevTestbed;
struct _UMockdevIoctlBase;

/** A K7DeviceModel on an umockdev testbed: the device appears in the testbed's sysfs and
    /dev/bus/usb (with its sound card when the model has one), and usbfs ioctls of the real
    libusb are answered by the model on umockdev's worker thread.

    The process must run under umockdev's preload (umockdev-wrapper). Create it before the
    libusb host, so that libusb sees the testbed. */
class UmockdevK7 {
public:
    explicit UmockdevK7(std::shared_ptr<K7DeviceModel> model);
    ~UmockdevK7();

    /** Adds the device and sends its "add" uevents once its node is ready to be opened; the
        model starts a new generation. */
    void plug();
    /** Sends "remove" uevents (children first) and removes the device; its open handles get
        ENODEV from now on. */
    void unplug();

    std::string devnode() const;
    /** Control transfers that found nothing to reap (a busy loop shows as many of these). */
    unsigned long emptyReaps() const;

    struct Shared;

private:
    _UMockdevTestbed *m_testbed;
    std::shared_ptr<K7DeviceModel> m_model;
    std::shared_ptr<Shared> m_shared;
    _UMockdevIoctlBase *m_handler = nullptr;
    bool m_plugged = false;
    bool m_withSoundCard = false; // as plugged in
    std::string m_syspath;
    std::string m_nodePath; // the FIFO standing in for the device node, in the testbed
};

/** True when the process runs under umockdev's preload. Checked on the environment: umockdev's
    own test caches a wrong answer when asked before a testbed exists. */
bool underUmockdev();
