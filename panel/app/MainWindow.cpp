#include "panel/app/MainWindow.h"

#include "panel/app/ViewController.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenuBar>

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), fileMenu(menuBar()->addMenu(tr("文件"))),
      openAction(fileMenu->addAction(tr("打开..."))),
      saveAction(fileMenu->addAction(tr("存储..."))), quitAction(new QAction(tr("退出"), this)),
      m_viewController(new ViewController)
{
    setWindowTitle(QStringLiteral("K7_Controller"));

    openAction->setShortcut(QKeySequence::Open);
    saveAction->setShortcut(QKeySequence::Save);
    // Desktops without a quit binding of their own still get the usual Ctrl+Q.
    const QKeySequence quit(QKeySequence::Quit);
    quitAction->setShortcut(quit.isEmpty() ? QKeySequence(Qt::CTRL | Qt::Key_Q) : quit);
    quitAction->setMenuRole(QAction::QuitRole);
    fileMenu->addSeparator();
    fileMenu->addAction(quitAction);
    addAction(quitAction);

    // A shortcut of an item in a disabled menu does nothing, as if the menu were walked.
    connect(openAction, &QAction::triggered, this, [this] {
        if (fileMenu->menuAction()->isEnabled())
            emit openDocument();
    });
    connect(saveAction, &QAction::triggered, this, [this] {
        if (fileMenu->menuAction()->isEnabled())
            emit saveDocument();
    });
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    setCentralWidget(m_viewController);
    m_viewController->viewDidLoad();
}
