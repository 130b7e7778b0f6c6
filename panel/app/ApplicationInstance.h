#pragma once

#include <QObject>
#include <QPointer>

class AppDelegate;

/** The running panel on the session bus. The panel owns its bundle identifier
    "com.zyl.zylTarn.k7" there (the login helper looks for that name) and answers "Reopen",
    which a second launch sends instead of starting a second panel. Main thread. */
class ApplicationInstance : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.zyl.zylTarn.k7.Application")
public:
    /** The object path of the running panel. */
    static const QString objectPath;

    explicit ApplicationInstance(QObject *parent = nullptr);

    /** Makes this process the running panel: exports Reopen, then takes the name. False
        when another process owns the name already. True, with a console line, when there is
        no session bus: the panel runs alone then. May block briefly on the bus. Once
        registered, the bus going away ends the program as the session's end does: a second
        launch could no longer find it. */
    bool registerRunning();

    /** Asks the running panel to bring its window to the front. False when there is none
        or it does not answer. May block up to a few seconds on the bus. */
    static bool reopenRunning();

    /** The delegate that answers Reopen. */
    void setDelegate(AppDelegate *delegate);

public slots:
    /** Called over the bus by a second launch. */
    Q_SCRIPTABLE void Reopen();

private slots:
    void sessionBusGone();

private:
    QPointer<AppDelegate> m_delegate;
};
