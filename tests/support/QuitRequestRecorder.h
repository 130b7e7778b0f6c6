#pragma once

#include "platform/login/BundleIdentifiers.h"
#include "platform/login/DistributedNotificationCenter.h"

#include <QObject>
#include <QStringList>
#include <QTest>

/** Records the objects of every quit request for the launch helper seen on the session bus. */
class QuitRequestRecorder : public QObject {
public:
    QStringList objects;

    /** Starts observing; false without a session bus. */
    bool start()
    {
        auto &center = DistributedNotificationCenter::defaultCenter();
        return center.addObserver(
                   this, bundle::terminateHelperNotification, {},
                   [this](const QString &, const QString &object) { objects.append(object); }) &&
               center.addObserver(this, sentinel(), {},
                                  [this](const QString &, const QString &) { m_drained = true; });
    }

    /** Waits until every request posted by this process so far has come back: the bus keeps
        one sender's signals in order, so they have once a sentinel posted now arrives. */
    bool drain()
    {
        m_drained = false;
        DistributedNotificationCenter::defaultCenter().post(sentinel());
        return QTest::qWaitFor([this] { return m_drained; }, 5000);
    }

private:
    static QString sentinel() { return QStringLiteral("QuitRequestRecorderSentinel"); }
    bool m_drained = false;
};
