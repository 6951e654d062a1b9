// SPDX-License-Identifier: MIT
#pragma once

#include <memory>

class TAboutBox;
class TForm2;
class TMainForm;

// Start-up and shutdown of the program's three forms. Constructing it creates
// them in start-up order: the main window MainForm (the application's main
// window, not yet shown), the About box AboutBox and the field chooser Form2,
// both hidden; each is reached through its global reference while this object
// lives. Destroying it destroys them in the reverse order and clears the
// references. The dialogs are children of the main window only for their
// place on screen.
//
// The program (main.cpp), the GUI benchmark and the shell tests all start up
// through it, after the QApplication exists.
class TStartup {
public:
    TStartup();
    ~TStartup();
    TStartup(const TStartup&) = delete;
    TStartup& operator=(const TStartup&) = delete;

private:
    std::unique_ptr<TMainForm> mainForm_;
    std::unique_ptr<TAboutBox> aboutBox_;
    std::unique_ptr<TForm2> form2_;
};
