/*
 * Drives libusb from the Qt event loop: socket notifiers watch libusb's file descriptors, and when
 * one fires, its events are handled without blocking. The hotplug callback only queues a
 * referenced device; deliverPending() later wraps it and calls the program, outside libusb's
 * callback. Devices and interfaces share ownership of the context, so libusb_exit() waits for the
 * last of them. create() sets up the context and the notifiers, and startMonitoring() then reports
 * devices already present before it returns.
 */
#include "platform/usb/LibusbHost.h"

#include "platform/foundation/Dispatch.h"
#include "platform/usb/UdevRegistry.h"
#include "platform/usb/UsbDevice.h"
#include "platform/usb/UsbInterface.h"
#include "platform/usb/UsbStatus.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <libusb.h>

#include <poll.h>

#include <climits>
#include <deque>
#include <map>
#include <mutex>

namespace {

/** Owns the libusb context; devices and handles hold it so it outlives them. */
struct LibusbContext {
    libusb_context *ctx = nullptr;
    ~LibusbContext()
    {
        // Null when initialisation failed; libusb_exit() would take a null pointer to mean the
        // default context.
        if (ctx)
            libusb_exit(ctx);
    }
};

// One open device handle that several threads may use at once. m_inFlight counts running
// transfers, and the handle is closed once closing is asked for and the count is zero, so
// libusb_close() does not pull it from under a transfer.
class LibusbInterface : public UsbInterface {
public:
    LibusbInterface(std::shared_ptr<LibusbContext> context, libusb_device_handle *handle,
                    uint8_t number)
        : m_context(std::move(context)), m_handle(handle), m_number(number)
    {
    }
    ~LibusbInterface() override { close(); }

    int interfaceNumber(uint8_t *number) const override
    {
        if (number)
            *number = m_number;
        return UsbSuccess;
    }

    int controlRequest(const UsbControlSetup &s, uint8_t *data, unsigned timeoutMs) override
    {
        libusb_device_handle *handle = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (!m_handle || m_closing)
                return UsbErrorNoDevice;
            handle = m_handle;
            // Counted under the lock, but the transfer itself runs without it, so close() need not
            // wait for a slow request.
            ++m_inFlight;
        }
        const int r = libusb_control_transfer(handle, s.requestType, s.request, s.value, s.index,
                                              data, s.length, timeoutMs);
        std::lock_guard lock(m_mutex);
        // The last transfer to end after close() releases the handle: with two running, the count
        // goes 2, 1, 0 and the release comes at 0.
        if (--m_inFlight == 0 && m_closing)
            release();
        return r;
    }

    void close() override
    {
        std::lock_guard lock(m_mutex);
        // From here on new requests get UsbErrorNoDevice, so the count of running transfers can
        // only fall.
        m_closing = true;
        // A transfer still running on another thread releases the handle when it ends.
        if (m_inFlight == 0)
            release();
    }

private:
    void release() // m_mutex held
    {
        // Clearing the pointer makes a second release do nothing, as when the destructor calls
        // close() after an explicit close().
        if (m_handle) {
            libusb_close(m_handle);
            m_handle = nullptr;
        }
    }

    std::shared_ptr<LibusbContext> m_context;
    std::mutex m_mutex;
    libusb_device_handle *m_handle;
    int m_inFlight = 0;
    bool m_closing = false;
    uint8_t m_number;
};

class LibusbDevice : public UsbDevice {
public:
    LibusbDevice(std::shared_ptr<LibusbContext> context, libusb_device *device)
        : m_context(std::move(context)), m_device(device) // takes over one reference
    {
    }
    // Runs before m_context is destroyed, so the context still exists when the reference is
    // dropped.
    ~LibusbDevice() override { libusb_unref_device(m_device); }

    int readDescriptor(UsbDeviceDescriptor *descriptor) const override
    {
        libusb_device_descriptor dd;
        const int r = libusb_get_device_descriptor(m_device, &dd);
        if (r < 0)
            return r;
        descriptor->vendorId = dd.idVendor;
        descriptor->productId = dd.idProduct;
        descriptor->bcdDevice = dd.bcdDevice;
        return UsbSuccess;
    }

    int interfaceNumbers(std::vector<uint8_t> *numbers) const override
    {
        libusb_config_descriptor *cfg = nullptr;
        const int r = libusb_get_active_config_descriptor(m_device, &cfg);
        if (r < 0)
            return r;
        numbers->clear();
        for (int i = 0; i < cfg->bNumInterfaces; ++i) {
            // The alternate settings of an interface share its number, so the first one is enough.
            if (cfg->interface[i].num_altsetting > 0)
                numbers->push_back(cfg->interface[i].altsetting[0].bInterfaceNumber);
        }
        libusb_free_config_descriptor(cfg);
        return UsbSuccess;
    }

    int openInterface(uint8_t number, std::shared_ptr<UsbInterface> *handle) override
    {
        libusb_device_handle *h = nullptr;
        // Each call opens a handle of its own, which the new LibusbInterface closes.
        const int r = libusb_open(m_device, &h);
        if (r < 0)
            return r;
        *handle = std::make_shared<LibusbInterface>(m_context, h, number);
        return UsbSuccess;
    }

private:
    std::shared_ptr<LibusbContext> m_context;
    libusb_device *m_device;
};

} // namespace

// Holds what libusb's callbacks reach through their user pointer, so its address must stay fixed
// while they are registered. The pending queue may be filled from another thread and has a mutex;
// the watches are touched only on the guard's thread.
struct LibusbHost::Impl {
    struct Event {
        bool arrived;
        libusb_device *device; // one reference held
    };
    struct Watch {
        QPointer<QSocketNotifier> read;
        QPointer<QSocketNotifier> write;
    };

    std::shared_ptr<LibusbContext> context = std::make_shared<LibusbContext>();
    std::unique_ptr<QObject> guard =
        std::make_unique<QObject>(); // parent of notifiers, queued calls
    std::map<int, Watch> watches;
    bool hotplugRegistered = false;
    libusb_hotplug_callback_handle hotplug = 0;
    DevicesCallback arrived;
    DevicesCallback removed;
    std::mutex pendingMutex;
    std::deque<Event> pending;
    // True while the hotplug callback is being registered: onHotplug() then only queues, and
    // startMonitoring() delivers.
    bool registering = false;
    bool delivering = false;

    libusb_context *ctx() const { return context->ctx; }

    // libusb may call this on whichever thread is using it, but notifiers have to be created on
    // the guard's thread.
    static void LIBUSB_CALL fdAdded(int fd, short events, void *user)
    {
        static_cast<Impl *>(user)->onMain([fd, events](Impl *d) { d->watch(fd, events); });
    }

    static void LIBUSB_CALL fdRemoved(int fd, void *user)
    {
        static_cast<Impl *>(user)->onMain([fd](Impl *d) { d->unwatch(fd); });
    }

    static int LIBUSB_CALL onHotplug(libusb_context *, libusb_device *device,
                                     libusb_hotplug_event event, void *user)
    {
        auto *d = static_cast<Impl *>(user);
        {
            std::lock_guard lock(d->pendingMutex);
            // libusb lends the device for the length of the callback; the extra reference keeps it
            // until a LibusbDevice takes it over.
            d->pending.push_back(
                {event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, libusb_ref_device(device)});
        }
        // libusb holds its locks here and may be inside a synchronous transfer: hand the event
        // to the program once libusb has returned.
        if (!d->registering)
            d->onMain([](Impl *self) { self->deliverPending(); }, true);
        // Zero keeps the callback registered; a return of 1 would remove it.
        return 0;
    }

    // Runs the work at once when already on the guard's thread, otherwise posts it there.
    // alwaysQueue posts in both cases, for callers still inside a libusb callback.
    template <typename F> void onMain(F work, bool alwaysQueue = false)
    {
        QObject *g = guard.get();
        if (!alwaysQueue && QThread::currentThread() == g->thread())
            work(this);
        else
            postToThreadOf(g, [this, work] { work(this); });
    }

    void watch(int fd, short events)
    {
        // A descriptor already watched loses its old notifiers first, so it has at most one of
        // each kind.
        unwatch(fd);
        Watch &w = watches[fd];
        if (events & POLLIN) {
            w.read = new QSocketNotifier(fd, QSocketNotifier::Read, guard.get());
            QObject::connect(w.read, &QSocketNotifier::activated, guard.get(), [this] { pump(); });
        }
        if (events & POLLOUT) {
            w.write = new QSocketNotifier(fd, QSocketNotifier::Write, guard.get());
            QObject::connect(w.write, &QSocketNotifier::activated, guard.get(), [this] { pump(); });
        }
    }

    void unwatch(int fd)
    {
        auto it = watches.find(fd);
        if (it == watches.end())
            return;
        delete it->second.read.data();
        delete it->second.write.data();
        watches.erase(it);
    }

    void pump()
    {
        // A zero timeout handles what is ready and returns, so the event loop is not held up.
        timeval zero{0, 0};
        libusb_handle_events_timeout_completed(ctx(), &zero, nullptr);
        // Hotplug events raised just now were also posted by onHotplug(); that later call finds
        // the queue empty and does nothing.
        deliverPending();
    }

    void deliverPending()
    {
        if (delivering)
            return; // the running delivery picks the new events up
        delivering = true;
        for (;;) {
            Event e;
            {
                // Covers the queue alone, so onHotplug() can add events while a program callback
                // runs.
                std::lock_guard lock(pendingMutex);
                if (pending.empty())
                    break;
                e = pending.front();
                pending.pop_front();
            }
            // Takes over the reference from onHotplug() and drops it even when no callback is set.
            // Arrival and removal get separate objects, so they cannot be matched by pointer.
            auto device = std::make_shared<LibusbDevice>(context, e.device);
            const DevicesCallback &cb = e.arrived ? arrived : removed;
            if (cb)
                cb({device});
        }
        delivering = false;
    }

    ~Impl()
    {
        // Devices already handed out may keep the context alive after this object, so its
        // callbacks are taken back here and not left to libusb_exit().
        if (ctx()) {
            if (hotplugRegistered)
                libusb_hotplug_deregister_callback(ctx(), hotplug);
            libusb_set_pollfd_notifiers(ctx(), nullptr, nullptr, nullptr);
        }
        for (Event &e : pending)
            libusb_unref_device(e.device);
        guard.reset(); // deletes the notifiers
    }
};

LibusbHost::LibusbHost(std::unique_ptr<Impl> impl) : d(std::move(impl)) {}

LibusbHost::~LibusbHost() = default;

std::unique_ptr<LibusbHost> LibusbHost::create(QString *error)
{
    auto impl = std::make_unique<Impl>();
    const int r = libusb_init(&impl->context->ctx);
    if (r < 0) {
        impl->context->ctx = nullptr;
        if (error)
            *error = QString::fromUtf8(libusb_strerror(r));
        return nullptr;
    }
    // Set before the current list is read, so a descriptor added in between is not missed; watch()
    // copes with one seen twice.
    libusb_set_pollfd_notifiers(impl->ctx(), &Impl::fdAdded, &Impl::fdRemoved, impl.get());
    if (const libusb_pollfd **fds = libusb_get_pollfds(impl->ctx())) {
        for (const libusb_pollfd **p = fds; *p; ++p)
            impl->watch((*p)->fd, (*p)->events);
        libusb_free_pollfds(fds);
    }
    return std::unique_ptr<LibusbHost>(new LibusbHost(std::move(impl)));
}

int LibusbHost::startMonitoring(uint16_t vendorId, uint16_t productId, DevicesCallback arrived,
                                DevicesCallback removed)
{
    if (d->hotplugRegistered)
        return UsbErrorBusy;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return UsbErrorNotSupported;
    d->arrived = std::move(arrived);
    d->removed = std::move(removed);
    // LIBUSB_HOTPLUG_ENUMERATE makes libusb call onHotplug() for matching devices already present
    // during the registration itself.
    d->registering = true;
    const int r = libusb_hotplug_register_callback(
        d->ctx(),
        libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                             LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, vendorId, productId, LIBUSB_HOTPLUG_MATCH_ANY, &Impl::onHotplug,
        d.get(), &d->hotplug);
    d->registering = false;
    // hotplugRegistered is still false here, so the caller may try again.
    if (r < 0)
        return r;
    d->hotplugRegistered = true;
    d->deliverPending(); // devices already present, reported before we return
    return UsbSuccess;
}

bool LibusbHost::registryUsbDevices(std::vector<UsbRegistryDevice> *devices)
{
    // Goes straight to UdevRegistry, so it needs no running monitor.
    return UdevRegistry::usbDevices(devices);
}

bool LibusbHost::registryAudioDevices(std::vector<UsbRegistryAudioDevice> *devices)
{
    return UdevRegistry::audioDevices(devices);
}
