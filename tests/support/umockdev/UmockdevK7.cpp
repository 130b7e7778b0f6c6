#include "tests/support/umockdev/UmockdevK7.h"

// before any Qt header: GLib uses "signals" as a name
#include <umockdev.h>

#include "platform/usb/K7DeviceModel.h"
#include "platform/usb/UsbStatus.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace {

constexpr int kBus = 1;
constexpr int kAddress = 2;

std::string hex(const std::vector<uint8_t> &bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

} // namespace

/** What the worker thread shares with the test thread; per-open state holds it by shared_ptr
    because umockdev may free that state on its worker thread after the bridge is gone. */
struct UmockdevK7::Shared {
    std::shared_ptr<K7DeviceModel> model;
    std::mutex mutex;
    int fifo = -1;     // our end of the FIFO that stands in for the /dev node
    long reapable = 0; // URBs waiting to be reaped, over all open handles
    unsigned long emptyReaps = 0;

    // The node polls writable exactly while some URB can be reaped: libusb then reaps.
    void reapableChanged(long delta) // mutex held
    {
        const long before = reapable;
        reapable += delta;
        if (fifo < 0)
            return;
        static char page[4096];
        if (before == 0 && reapable > 0) {
            if (read(fifo, page, sizeof page) < 0)
                std::perror("UmockdevK7: drain fifo");
        } else if (before > 0 && reapable == 0) {
            if (write(fifo, page, sizeof page) < 0)
                std::perror("UmockdevK7: fill fifo");
        }
    }
};

namespace {

// One per open() of the device node.
struct ClientState {
    std::shared_ptr<UmockdevK7::Shared> shared;
    unsigned generation = 0;
    std::deque<UMockdevIoctlData *> reapable; // completed URBs, one reference each
    std::deque<UMockdevIoctlData *> hung;     // URBs the device never answers

    ~ClientState()
    {
        std::lock_guard lock(shared->mutex);
        if (shared->model->generation() == generation)
            shared->reapableChanged(-long(reapable.size()));
        for (auto *u : reapable)
            g_object_unref(u);
        for (auto *u : hung)
            g_object_unref(u);
    }
};

using SharedRef = std::shared_ptr<UmockdevK7::Shared>;

ClientState *clientState(UMockdevIoctlClient *client)
{
    return static_cast<ClientState *>(g_object_get_data(G_OBJECT(client), "k7-state"));
}

void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    auto *cs = new ClientState;
    cs->shared = *static_cast<SharedRef *>(user);
    cs->generation = cs->shared->model->generation();
    g_object_set_data_full(G_OBJECT(client), "k7-state", cs,
                           [](gpointer p) { delete static_cast<ClientState *>(p); });
}

void makeReapable(UmockdevK7::Shared *d, ClientState *cs, UMockdevIoctlData *urbd)
{
    cs->reapable.push_back(urbd);
    std::lock_guard lock(d->mutex);
    d->reapableChanged(+1);
}

gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user)
{
    UmockdevK7::Shared *d = static_cast<SharedRef *>(user)->get();
    ClientState *cs = clientState(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *err = nullptr;
    const bool gone = !cs || !d->model->isCurrent(cs->generation);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &err);
        if (!caps)
            break;
        *reinterpret_cast<uint32_t *>(caps->data) =
            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        g_object_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_SUBMITURB: {
        if (gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        UMockdevIoctlData *urbd =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(struct usbdevfs_urb), &err);
        if (!urbd)
            break;
        auto *urb = reinterpret_cast<struct usbdevfs_urb *>(urbd->data);
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
            g_object_unref(urbd);
            umockdev_ioctl_client_complete(client, -1, EINVAL); // only endpoint 0 is modelled
            return TRUE;
        }
        UMockdevIoctlData *bufd = umockdev_ioctl_data_resolve(
            urbd, offsetof(struct usbdevfs_urb, buffer), size_t(urb->buffer_length), &err);
        if (!bufd) {
            g_object_unref(urbd);
            break;
        }
        const uint8_t *s = bufd->data;
        const UsbControlSetup setup{s[0], s[1], uint16_t(s[2] | s[3] << 8),
                                    uint16_t(s[4] | s[5] << 8), uint16_t(s[6] | s[7] << 8)};
        const int r = d->model->control(cs->generation, setup, bufd->data + 8);
        g_object_unref(bufd); // lives on as a child of urbd
        if (r == UsbErrorNoDevice) {
            g_object_unref(urbd);
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (r == UsbErrorTimeout) {
            urb->status = -EINPROGRESS;
            cs->hung.push_back(urbd); // completes only when libusb gives up and discards it
        } else {
            urb->status = r >= 0 ? 0 : (r == UsbErrorPipe ? -EPIPE : -EPROTO);
            urb->actual_length = r >= 0 ? r : 0;
            makeReapable(d, cs, urbd);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (!cs || cs->reapable.empty()) {
            {
                std::lock_guard lock(d->mutex);
                d->emptyReaps++;
            }
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData *slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &err);
        if (!slot)
            break;
        UMockdevIoctlData *urbd = cs->reapable.front();
        cs->reapable.pop_front();
        {
            std::lock_guard lock(d->mutex);
            if (d->model->generation() == cs->generation)
                d->reapableChanged(-1);
        }
        umockdev_ioctl_data_set_ptr(slot, 0, urbd);
        g_object_unref(urbd);
        g_object_unref(slot);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client.
        const gulong address = *reinterpret_cast<const gulong *>(arg->data);
        for (auto it = cs ? cs->hung.begin() : cs->hung.end(); cs && it != cs->hung.end(); ++it) {
            if ((*it)->client_addr != address)
                continue;
            UMockdevIoctlData *urbd = *it;
            cs->hung.erase(it);
            // like the kernel: a discarded URB comes back with -ENOENT and nothing transferred
            int status = -ENOENT, actual = 0;
            umockdev_ioctl_data_update(urbd, offsetof(struct usbdevfs_urb, status),
                                       reinterpret_cast<guint8 *>(&status), sizeof status);
            umockdev_ioctl_data_update(urbd, offsetof(struct usbdevfs_urb, actual_length),
                                       reinterpret_cast<guint8 *>(&actual), sizeof actual);
            makeReapable(d, cs, urbd);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        // already completed: the kernel says EINVAL and libusb reaps it normally
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    g_warning("UmockdevK7: cannot reach client memory for ioctl 0x%lx: %s", request,
              err ? err->message : "?");
    g_clear_error(&err);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return TRUE;
}

} // namespace

bool underUmockdev()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

UmockdevK7::UmockdevK7(std::shared_ptr<K7DeviceModel> model)
    : m_testbed(umockdev_testbed_new()), m_model(std::move(model)),
      m_shared(std::make_shared<Shared>())
{
    m_shared->model = m_model;
    m_syspath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(kBus) + "/" +
                std::to_string(kBus) + "-1";
}

UmockdevK7::~UmockdevK7()
{
    if (m_plugged)
        unplug();
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->fifo >= 0)
            close(m_shared->fifo);
        m_shared->fifo = -1;
    }
    if (m_handler)
        g_object_unref(m_handler);
    g_object_unref(m_testbed);
}

std::string UmockdevK7::devnode() const
{
    char b[64];
    std::snprintf(b, sizeof b, "/dev/bus/usb/%03d/%03d", kBus, kAddress);
    return b;
}

unsigned long UmockdevK7::emptyReaps() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->emptyReaps;
}

void UmockdevK7::plug()
{
    m_model->plug();
    if (!m_handler) {
        m_handler = umockdev_ioctl_base_new();
        auto drop = [](gpointer p, GClosure *) { delete static_cast<SharedRef *>(p); };
        g_signal_connect_data(m_handler, "handle-ioctl", G_CALLBACK(onIoctl),
                              new SharedRef(m_shared), drop, GConnectFlags(0));
        g_signal_connect_data(m_handler, "client-connected", G_CALLBACK(onClientConnected),
                              new SharedRef(m_shared), drop, GConnectFlags(0));
    }
    GError *err = nullptr;
    // attached before the node appears, so any open() already reaches the handler
    if (!umockdev_testbed_attach_ioctl(m_testbed, devnode().c_str(), m_handler, &err))
        g_error("attach_ioctl: %s", err->message);

    std::vector<uint8_t> descriptors = m_model->deviceDescriptor();
    const std::vector<uint8_t> config = K7DeviceModel::configDescriptor();
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    const std::string descs = hex(descriptors);
    const uint16_t bcd = m_model->bcdDevice();

    char busdev[16], dev[16], product[32], bcdText[8];
    std::snprintf(busdev, sizeof busdev, "%03d/%03d", kBus, kAddress);
    std::snprintf(dev, sizeof dev, "189:%d", (kBus - 1) * 128 + kAddress - 1);
    std::snprintf(product, sizeof product, "309c/7/%x", bcd);
    std::snprintf(bcdText, sizeof bcdText, "%04x", bcd);
    const std::string p = m_syspath.substr(4); // without "/sys"
    const std::string n = std::to_string(kBus) + "-1";

    // sysfs values end in a line end, as the kernel writes them (libusb warns otherwise)
    auto A = [](const std::string &k, const std::string &v) {
        return "A: " + k + "=" + v + "\\n\n";
    };
    // No "N:" line: the node is made below, ready before the device is announced.
    std::string s =
        "P: " + p + "\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/" +
        busdev + "\n" + "E: PRODUCT=" + product + "\nE: TYPE=239/2/1\n" +
        "E: BUSNUM=" + std::string(busdev, 3) + "\nE: DEVNUM=" + std::string(busdev + 4, 3) + "\n" +
        A("idVendor", "309c") + A("idProduct", "0007") + A("bcdDevice", bcdText) +
        A("busnum", std::to_string(kBus)) + A("devnum", std::to_string(kAddress)) + A("dev", dev) +
        A("speed", "480") + A("bConfigurationValue", "1") + A("bNumConfigurations", "1") +
        A("manufacturer", "Vendor") + A("product", m_model->productName().toStdString()) +
        A("serial", "00000001") + "H: descriptors=" + descs + "\n\n" + "P: " + p + "/" + n +
        ":1.0\n" + "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=255/0/0\n" +
        A("bInterfaceNumber", "00") + A("bInterfaceClass", "ff") + "\n";
    const std::string idPath = m_model->soundCardIdPath().toStdString();
    m_withSoundCard = !idPath.empty();
    if (m_withSoundCard)
        s += "P: " + p + "/" + n + ":1.0/sound/card1\n" +
             "E: SUBSYSTEM=sound\nE: ID_PATH=" + idPath + "\n" + A("id", "K7") + A("number", "1") +
             "\n" + "P: " + p + "/" + n + ":1.0/sound/card1/controlC1\n" +
             // a node with contents: a pty node would stay in the testbed after removal and
             // make the next plug() abort
             "N: snd/controlC1=00\n" + "E: SUBSYSTEM=sound\nE: DEVNAME=/dev/snd/controlC1\n" +
             A("dev", "116:11") + "\n";
    // umockdev's node is a regular file, always writable: libusb would spin on it. A FIFO
    // that stays full unless a URB waits to be reaped polls like the real node. It is in place
    // before add_from_string() sends the "add" uevents (umockdev marks it a character device
    // from the device's "dev" attribute): a program that opens the node on arrival must never
    // see anything else.
    gchar *root = umockdev_testbed_get_root_dir(m_testbed);
    m_nodePath = std::string(root) + devnode();
    g_free(root);
    {
        gchar *dir = g_path_get_dirname(m_nodePath.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
    }
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->fifo >= 0)
            close(m_shared->fifo);
        m_shared->reapable = 0;
        unlink(m_nodePath.c_str());
        if (mkfifo(m_nodePath.c_str(), 0666) != 0)
            g_error("mkfifo %s: %s", m_nodePath.c_str(), g_strerror(errno));
        m_shared->fifo = open(m_nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_shared->fifo < 0 || fcntl(m_shared->fifo, F_SETPIPE_SZ, 4096) < 0)
            g_error("fifo: %s", g_strerror(errno));
        static char page[4096];
        if (write(m_shared->fifo, page, sizeof page) != ssize_t(sizeof page))
            g_error("fill fifo: %s", g_strerror(errno));
    }
    if (!umockdev_testbed_add_from_string(m_testbed, s.c_str(), &err))
        g_error("add_from_string: %s", err->message);

    m_plugged = true;
}

void UmockdevK7::unplug()
{
    m_model->unplug(); // open handles get ENODEV from here on, like a pulled device
    const std::string n = std::to_string(kBus) + "-1";
    std::vector<std::string> paths; // children first, like the kernel
    if (m_withSoundCard) {
        paths.push_back(m_syspath + "/" + n + ":1.0/sound/card1/controlC1");
        paths.push_back(m_syspath + "/" + n + ":1.0/sound/card1");
    }
    paths.push_back(m_syspath + "/" + n + ":1.0");
    paths.push_back(m_syspath);
    // remove_device() sends no uevent, and the uevent needs the device still there
    for (auto &sp : paths)
        umockdev_testbed_uevent(m_testbed, sp.c_str(), "remove");
    for (auto &sp : paths)
        umockdev_testbed_remove_device(m_testbed, sp.c_str());
    umockdev_testbed_detach_ioctl(m_testbed, devnode().c_str(), nullptr);
    // The node goes with the device, as it would from /dev.
    unlink(m_nodePath.c_str());
    m_plugged = false;
}
