#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("K7_Controller"));
    QApplication::setOrganizationDomain(QStringLiteral("com.zyl.zylTarn.k7"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("K7_Controller"));
    window.setFixedSize(945, 750);
    window.show();
    return app.exec();
}
