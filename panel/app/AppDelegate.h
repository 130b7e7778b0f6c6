#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

class MainWindow;
class QAction;
class QMenu;
class QMenuBar;

/** The application delegate: starts USB monitoring once launching has finished, adds the
    Settings menu with its Sample Rate submenu, keeps the main menu disabled until a device
    is set up (the view controller enables it), applies a chosen sample rate to the
    aggregate device, brings the windows back on reopen and answers File > Open and Save
    with the settings import and export. The program outlives its windows: closing the last
    one hides it, and only Quit or the end of the session ends the program.

    One per process; it lives as long as the program. Main thread. */
class AppDelegate : public QObject {
    Q_OBJECT
public:
    /** Becomes the application's delegate; answers `window`'s Open and Save and keeps the
        program running with its windows closed. Also wires the audio side to the menu and
        the grid cells to the output mixers. */
    explicit AppDelegate(MainWindow *window, QObject *parent = nullptr);
    ~AppDelegate() override;

    /** The application's delegate, or null when none exists. */
    static AppDelegate *applicationDelegate();

    /** The six rates of the Sample Rate menu, in menu order; each title is the shared state's
        rate text, the number before "Hz" the rate. */
    static const QStringList &sampleRateTitles();

    /** Start-up, once the event loop is about to run: USB monitoring (a device already
        plugged in is set up from inside this call), the Settings menu, the main menu
        disabled. */
    void applicationDidFinishLaunching();

    /** The action of every rate item. Does nothing without an aggregate device; otherwise
        stores and announces the rate text and, unless the device runs at it already, sets
        the device's rate and ticks the item. A rate the device refuses leaves the item of
        the rate it still runs at ticked. */
    void clickOutline(QAction *sender);

    /** Another launch of the program asked for this one: brings every window to the front
        when none is visible. Returns true. */
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    /** Reopen as a second launch asks for it: raises the visible windows, then the reopen
        step above. */
    void reopen();

    /** The program ends: gives the default output back (ZYLAudioHelper::giveBackDefaultOutput),
        ends the uploads, writes pending user defaults and closes the device. Called once, when
        the event loop has ended or the display is gone, while the audio server connection is
        still open; it processes no events. */
    void applicationWillTerminate();

    /** File > Open: the settings import. */
    void openDocument();
    /** File > Save: the settings export. */
    void saveDocument();

    /** Enables or disables every top-level item of the main menu. Quit keeps its shortcut. */
    void setMainMenuEnabled(bool enabled);

    /** Ticks the rate item whose number equals `nominalRate` (it becomes lastItem) and
        unticks every other one. */
    void tickSampleRateItems(double nominalRate);

    /** Whether a rate item is ticked. */
    static bool isTicked(const QAction *item);

    QMenuBar *mainMenu() const;
    MainWindow *window() const { return m_window; }

    /** The rate item ticked last. */
    QPointer<QAction> lastItem;
    /** The Sample Rate submenu with the six rate items. */
    QMenu *const sanpleMenu;

private:
    void setTicked(QAction *item, bool ticked);

    MainWindow *m_window;
};
