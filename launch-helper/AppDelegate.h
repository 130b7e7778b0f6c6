#pragma once

#include <QObject>
#include <QString>

/** The launch helper's application delegate: at login it starts the panel unless the panel
    already runs, then waits for the panel's request to quit. Main thread. */
class AppDelegate : public QObject {
    Q_OBJECT
public:
    /** `panelFallback` is the panel program started when no desktop entry names it. */
    explicit AppDelegate(QString panelFallback, QObject *parent = nullptr);

    /** Called once the event loop runs: makes the helper visible as running, then
        launches the panel. When another helper already runs, quits without launching. */
    void applicationDidFinishLaunching();

    /** Quits the panel's launch unless the panel runs already; otherwise observes the quit
        request and starts the panel. Never quits after a launch. */
    void launchMainApp();

    /** Quits the helper. */
    void terminate();

private:
    QString m_panelFallback;
};
