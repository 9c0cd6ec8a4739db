#include "app/App.h"

#include <QMainWindow>

int main(int argc, char** argv)
{
    App app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Dravik");
    window.resize(640, 400);
    window.show();
    return app.exec();
}
