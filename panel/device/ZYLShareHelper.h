#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

class ZYLAudioHelper;
class CoreAudioDevice;
class Engine;
class Output;
class ZYLDestinationView;
// The grid layout's lists hold widgets by weak pointer; the state itself needs Qt Core only.
class QWidget;

/** The process-wide shared state: device identity, hardware control values, the audio-unit
    manager with its devices and units, and the grid layout's destination lists.

    A plain holder: fields are read and written directly and have no side effects, except
    the routing matrix, which lives in the user defaults. Written on the main thread; the
    audio-unit manager publishes its rebuilt units here from the main thread too. */
class ZYLShareHelper {
public:
    /** The one instance, created on first use and never destroyed. Any thread. */
    static ZYLShareHelper &shared();

    std::shared_ptr<ZYLAudioHelper> audio;
    std::shared_ptr<CoreAudioDevice> aggregationDevice;
    std::shared_ptr<CoreAudioDevice> nullAudioDevice;
    std::shared_ptr<CoreAudioDevice> hardwareDevice;
    std::optional<std::vector<std::shared_ptr<Engine>>> inputUnits;
    std::optional<std::vector<std::shared_ptr<Output>>> outputUnits;

    QString deviceName;
    QString mac = QStringLiteral("0000");
    QString deviceNameAndMac = QStringLiteral("0000");
    QString deviceSn;
    QString deviceVersion;
    QString sampleRate;

    double micIn1Volume = 0;
    double micIn2Volume = 0;
    double micOutVolume = 0;
    double micOTGOutVolume = 0;

    int micMuteState = 0;
    int mic48VState = 0;
    int hpMuteState = 0;
    int hpHiState = 0;

    std::optional<double> timestamp;
    bool isInit = false;

    std::optional<QList<QPointer<ZYLDestinationView>>> detiNationViewArray;
    std::optional<QList<QPointer<QWidget>>> channelViewArray;
    QList<int> indexQuoteArray = QList<int>(14, 0);

    void setDeviceName(const QString &v) { deviceName = v; }
    void setMac(const QString &v) { mac = v; }
    void setDeviceNameAndMac(const QString &v) { deviceNameAndMac = v; }
    void setDeviceSn(const QString &v) { deviceSn = v; }
    void setDeviceVersion(const QString &v) { deviceVersion = v; }
    void setSampleRate(const QString &v) { sampleRate = v; }

    /** The routing matrix under "channelK7MapArray": one row of 14 booleans per output
        mixer. Empty when absent or not a list. */
    QVariantList channelMapArray() const;
    /** Replaces the whole stored routing matrix. */
    void setChannelMapArray(const QVariantList &matrix);

    /** Reads one routing entry where it exists; false for a missing row or element. */
    static bool isRouted(const QVariantList &matrix, int row, int element);

    /** Lets go of the audio-unit manager, its devices and its units (and so of what they
        hold of the audio system). */
    void releaseAudio();

private:
    ZYLShareHelper() = default;
};
