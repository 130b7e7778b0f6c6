#pragma once

#include "panel/app/AppDelegate.h"
#include "panel/app/MainWindow.h"
#include "panel/app/ViewController.h"
#include "platform/audio/SimulatedAudioSystem.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/usb/K7DeviceModel.h"

#include <QAction>
#include <QStringList>

#include <memory>

/** The whole shell in-process: a simulated audio system, the emulated USB bus with one K7,
    the main window with its view controller, and the application delegate. The shared state
    is cleared before and after, so each case starts from a fresh process as far as the
    shell can tell. */
class ShellFixture {
public:
    struct Options {
        bool plugged = true;        // the K7 is on the bus at launch
        bool interfaceAudio = true; // its audio device is in the audio system at launch
        bool virtualDevice = true;  // the loopback device is installed
        QString soundCardIdPath = SimulatedAudioSystem::kInterfaceUID; // empty: no "uid"
        std::shared_ptr<SimulatedAudioSystem> system; // defaults to a plain simulated one
    };

    explicit ShellFixture(Options options);
    ShellFixture() : ShellFixture(Options{}) {}
    ~ShellFixture();

    /** Start-up as the program runs it: window shown, then the launch-finished step. */
    void launch();

    AudioObjectID
    addInterfaceAudio(const QString &modelUID = SimulatedAudioSystem::kInterfaceModelUID);

    ViewController &controller() const { return *window->viewController(); }
    QString message() const;
    bool notConnectedShown() const;
    bool mixerShown() const;
    /** Enabled state of every top-level menu item. */
    QList<bool> topLevelEnabled() const;
    /** Titles of the ticked Sample Rate items. */
    QStringList tickedRates() const;
    QAction *rateItem(const QString &title) const;
    /** How often a notification was posted since the fixture began. */
    int posted(const QString &name) const { return int(m_posted.count(name)); }

    std::shared_ptr<SimulatedAudioSystem> audio;
    std::shared_ptr<K7DeviceModel> model;
    AudioObjectID interfaceId = 0;
    AudioObjectID virtualId = 0;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<AppDelegate> delegate;

    static void resetSharedState();
    /** Points the user defaults, the login item, the state folder and the launch helper into
        `dir`, so that
        the shell's start-up writes nothing of the user's. Call before the first window. */
    static void keepUserFilesIn(const QString &dir);

private:
    QStringList m_posted;
    NotificationToken m_token;
};
