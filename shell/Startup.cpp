// SPDX-License-Identifier: MIT
#include "Startup.h"

#include "About.h"
#include "MainForm.h"
#include "Unit2.h"

TStartup::TStartup() {
    mainForm_ = std::make_unique<TMainForm>();
    MainForm = mainForm_.get();
    aboutBox_ = std::make_unique<TAboutBox>(MainForm);
    AboutBox = aboutBox_.get();
    form2_ = std::make_unique<TForm2>(MainForm);
    Form2 = form2_.get();
}

TStartup::~TStartup() {
    form2_.reset();
    Form2 = nullptr;
    aboutBox_.reset();
    AboutBox = nullptr;
    // The report windows still open go with the main window.
    mainForm_.reset();
    MainForm = nullptr;
}
