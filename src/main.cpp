#include <QApplication>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Hopscan"));
    window.resize(514, 420);
    window.show();
    return app.exec();
}
