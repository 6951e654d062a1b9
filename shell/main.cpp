// SPDX-License-Identifier: MIT
// varnoki: the W3C extended log viewer. Start-up only: the application, the
// main window, the About box and the field chooser, then the event loop until
// the main window closes.

#include "Looks.h"
#include "MainForm.h"
#include "Startup.h"

#include <QApplication>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>

#include <unistd.h>

namespace {

// Without a display Qt would abort with a message about platform plugins;
// say plainly what to do instead.
bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return true;
        }
    }
    return false;
}

// Qt hands text to the C library as UTF-8 whatever the locale says, and the
// X library encodes the plain window title (WM_NAME, read by window
// managers that know no _NET_WM_NAME) from those bytes in the C library's
// character set: in the C locale, or one that is not installed, UTF-8 bytes
// would go out typed as Latin-1. The character classes are made UTF-8's
// then; nothing else of the locale changes.
void UseUtf8CharacterSet() {
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

} // namespace

int main(int argc, char* argv[]) {
    if (!HasDisplay()) {
        // Root installs without sudo, and a system without sudo may have none.
        std::fprintf(stderr,
                     "varnoki: no graphical display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "varnoki is a desktop program: start it from a desktop session, or under a\n"
                     "virtual X server, for example:  xvfb-run -a varnoki\n"
                     "(xvfb-run comes with the package xvfb:  %sapt-get install xvfb)\n",
                     geteuid() == 0 ? "" : "sudo ");
        return EXIT_FAILURE;
    }

    QApplication application(argc, argv);
    UseUtf8CharacterSet();
    InstallLooks(application);

    const TStartup startup;
    MainForm->show();
    return QApplication::exec();
}
