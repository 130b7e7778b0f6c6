/*
 * Turns the server's property texts into a model UID and a transport type, giving nullopt or
 * Unknown where the texts do not suffice.
 */
#include "platform/audio/pipewire/PipeWireDeviceIdentity.h"

namespace PipeWireDeviceIdentity {

std::optional<QString> hexId(const QString &text)
{
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    // A bare "0x" is empty by now, and five digits such as "1309c" are refused.
    if (t.isEmpty() || t.size() > 4)
        return std::nullopt;
    bool ok = false;
    const uint value = t.toUInt(&ok, 16);
    if (!ok || value > 0xFFFF)
        return std::nullopt;
    // Short ids are padded, so "9c" and "0x009C" both give "009C" and compare equal.
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

std::optional<QString> modelUID(const QString &product, const QString &vendorId,
                                const QString &productId)
{
    const auto vid = hexId(vendorId);
    const auto pid = hexId(productId);
    if (product.isEmpty() || !vid || !pid)
        return std::nullopt;
    return QStringLiteral("%1:%2:%3").arg(product, *vid, *pid);
}

AudioTransportType transportType(const QString &bus, bool virtualNode)
{
    if (bus == QLatin1String("usb"))
        return AudioTransportType::Usb;
    if (bus == QLatin1String("bluetooth"))
        return AudioTransportType::Bluetooth;
    if (bus == QLatin1String("pci") || bus == QLatin1String("isa"))
        return AudioTransportType::BuiltIn;
    // Reached only when no known bus matched, so a bus outranks virtualNode.
    return virtualNode ? AudioTransportType::Virtual : AudioTransportType::Unknown;
}

} // namespace PipeWireDeviceIdentity
