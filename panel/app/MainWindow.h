#pragma once

#include <QMainWindow>

class QAction;
class QMenu;
class ViewController;

/** The main window as the program's interface would load it: the File menu (Open, Save,
    Quit with the desktop's usual shortcuts) in a menu bar inside the window, and the
    ViewController as its content. Open and Save are handed on as signals to whoever answers
    them (the application delegate). Main thread. */
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    /** Builds the menus and the content and runs the content's load step. */
    explicit MainWindow(QWidget *parent = nullptr);

    ViewController *viewController() const { return m_viewController; }

    QMenu *const fileMenu;
    QAction *const openAction;
    QAction *const saveAction;
    /** Also belongs to the window itself, so its shortcut works while the menus are off. */
    QAction *const quitAction;

signals:
    /** File > Open: import a settings file. */
    void openDocument();
    /** File > Save: export the settings to a file. */
    void saveDocument();

private:
    ViewController *m_viewController;
};
