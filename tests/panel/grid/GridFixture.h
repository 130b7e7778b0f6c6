#pragma once

#include "panel/device/ZYLShareHelper.h"
#include "panel/grid/RouteLabels.h"
#include "panel/grid/RouteSwitch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <tuple>

/** Records every notification posted on the default centre while it lives. */
struct NotificationSpy {
    struct Posted {
        QString name;
        QVariant object;
    };
    QList<Posted> posted;
    NotificationToken token =
        NotificationCenter::defaultCenter().addObserver(QString(), [this](const Notification &n) {
            posted.append({n.name, n.object});
        });

    /** The names posted, in order, leaving out those not in `only` (when given). */
    QStringList names(const QStringList &only = {}) const
    {
        QStringList out;
        for (const Posted &p : posted) {
            if (only.isEmpty() || only.contains(p.name))
                out.append(p.name);
        }
        return out;
    }
    /** Objects posted under `name`, in order. */
    QVariantList objects(const QString &name) const
    {
        QVariantList out;
        for (const Posted &p : posted) {
            if (p.name == name)
                out.append(p.object);
        }
        return out;
    }
    void clear() { posted.clear(); }
};

/** One switched route: source index, destination index, on. */
using RouteCall = std::tuple<int, int, bool>;

/** Stands in for the audio-unit manager and records every route it is told to switch. */
struct RouteRecorder {
    QList<RouteCall> calls;
    RouteRecorder()
    {
        RouteSwitch::setHandler([this](int in, int out, bool on) { calls.append({in, out, on}); });
    }
    ~RouteRecorder() { RouteSwitch::setHandler({}); }
};

/** The colours of routing labels: interface inputs and playback channels. */
inline const QColor kMaroon(98, 55, 68);
inline const QColor kGreen(31, 101, 47);

/** `c` at alpha 0.5, as a label's fill. */
inline QColor half(QColor c)
{
    c.setAlphaF(0.5);
    return c;
}

inline QVariant routeObject(int row, int col)
{
    return RouteLabels::dictionary(row, col);
}

/** A saved matrix of 12 rows where `routes` lists the (source, destination) pairs on. */
inline QVariantList matrixWith(const QList<std::pair<int, int>> &routes)
{
    QVariantList m;
    for (int d = 1; d <= 12; ++d) {
        QVariantList row;
        for (int s = 1; s <= 14; ++s)
            row.append(routes.contains({s, d}));
        m.append(QVariant(row));
    }
    return m;
}

/** Puts the shared state back as it is before any panel was built. */
inline void resetSharedState()
{
    ZYLShareHelper &share = ZYLShareHelper::shared();
    share.indexQuoteArray = QList<int>(14, 0);
    share.channelViewArray.reset();
    share.detiNationViewArray.reset();
    share.audio.reset();
    UserDefaults::standard().remove(QStringLiteral("channelK7MapArray"));
}

#include "panel/controls/HoverButton.h"
#include "platform/audio/AudioUnitTypes.h"

/** Stands in for every output mixer's matrix mixer and records the gains the grid cells set. */
struct RecordingMixers : AudioUnitParameterTarget {
    struct Gain {
        int output;
        uint32_t element;
        float value;
        bool operator==(const Gain &) const = default;
    };
    QList<Gain> gains;
    int current = -1;

    RecordingMixers()
    {
        HoverButton::mixerUnitForOutput = [this](int output) -> AudioUnitParameterTarget * {
            current = output;
            return this;
        };
    }
    ~RecordingMixers() override { HoverButton::mixerUnitForOutput = nullptr; }

    OSStatus setParameter(uint32_t, AudioUnitScope, uint32_t element, float value,
                          uint32_t) override
    {
        gains.append({current, element, value});
        return noErr;
    }
    OSStatus getParameter(uint32_t, AudioUnitScope, uint32_t, float &) const override
    {
        return noErr;
    }
};
