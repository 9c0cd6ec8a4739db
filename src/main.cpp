#include "app/App.h"
#include "app/MenuBar1.h"
#include "widgets/WindowsMenu.h"

int main(int argc, char** argv)
{
    MenuBar1::SetWindowMenuMaker(&WindowsMenu::MakeFor);
    App app(argc, argv);
    return app.Run();
}
