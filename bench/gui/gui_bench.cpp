// SPDX-License-Identifier: MIT
// The real open flow on a large log, offscreen: the time from OpenLogWindow
// to the chooser (load and field names), and from OK to the bars on screen
// (count, rows, first paint), for each field named on the command line;
// then the process's peak resident memory. A timer ticking every 10 ms on the
// window's thread measures how long the window was unable to repaint: the
// longest gap between its ticks while the load and the count ran (on a
// worker thread), the one from the last tick to the bars painted (the
// hand-over of the rows after the count and the first paint), and the longest
// in all.
//
//   varnoki-gui-bench LOG [FIELD ...]     (default fields: cs-uri-stem c-ip)

#include "BackgroundWork.h"
#include "Childwin.h"
#include "Graphs.h"
#include "Looks.h"
#include "MainForm.h"
#include "source/Memory.h"
#include "RadioGroup.h"
#include "Startup.h"
#include "Unit2.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

long PeakResidentKiB() {
    return static_cast<long>(varnoki::memory::ProcessStatusBytes("VmHWM:") / 1024);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: varnoki-gui-bench LOG [FIELD ...]\n", stderr);
        return 64;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    InstallLooks(app);
    const TStartup startup;
    MainForm->resize(1024, 768);
    MainForm->show();

    const QString log = QString::fromLocal8Bit(argv[1]);
    QStringList fields;
    for (int i = 2; i < argc; ++i) {
        fields.append(QString::fromLocal8Bit(argv[i]));
    }
    if (fields.isEmpty()) {
        fields = {QStringLiteral("cs-uri-stem"), QStringLiteral("c-ip")};
    }

    std::printf("%-14s %12s %14s %8s %16s %14s %14s\n", "field", "to chooser s", "OK to bars s",
                "rows", "gap in work ms", "gap at show ms", "gap all ms");
    for (const QString& field : fields) {
        QElapsedTimer clock;
        qint64 toChooser = -1;
        qint64 okAt = -1;
        bool found = false;
        // Answers the chooser: picks the field by name and presses OK.
        QTimer answer;
        answer.setInterval(0);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() != Form2 || !Form2->isVisible()) {
                return;
            }
            answer.stop();
            toChooser = clock.elapsed();
            const TRadioGroup::TItems& items = Form2->RadioGroup1->Items();
            for (int i = 0; i < items.Count(); ++i) {
                if (QString::fromStdString(items[i]) == field) {
                    Form2->RadioGroup1->SetItemIndex(i);
                    found = true;
                }
            }
            okAt = clock.elapsed();
            if (found) {
                Form2->Button1->setEnabled(true);
                Form2->Button1->click();
            } else {
                Form2->reject();
            }
        });
        answer.start();
        // The repaint timer: gaps between its ticks are time the window's
        // thread could not paint.
        QElapsedTimer sinceTick;
        qint64 gapInWork = 0;
        qint64 gapAll = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 gap = sinceTick.restart();
            gapAll = std::max(gapAll, gap);
            if (MainForm->Work->Running()) {
                gapInWork = std::max(gapInWork, gap);
            }
        });
        sinceTick.start();
        ticker.start();
        clock.start();
        TMDIChild* child = MainForm->OpenLogWindow(log);
        if (!found || child == nullptr || child->Graphs == nullptr) {
            std::fprintf(stderr, "no field %s in %s\n", qPrintable(field), qPrintable(log));
            return 1;
        }
        child->repaint();
        child->Graphs->viewport()->repaint();
        const qint64 done = clock.elapsed();
        // The window's thread has not been back in its event loop since the
        // last tick: this gap is what the rows' hand-over and the first paint
        // held it up.
        const qint64 gapAtShow = sinceTick.elapsed();
        gapAll = std::max(gapAll, gapAtShow);
        ticker.stop();
        std::printf("%-14s %12.3f %14.3f %8lld %16lld %14lld %14lld\n", qPrintable(field),
                    toChooser / 1000.0, (done - okAt) / 1000.0,
                    static_cast<long long>(child->Graphs->RowCount()),
                    static_cast<long long>(gapInWork), static_cast<long long>(gapAtShow),
                    static_cast<long long>(gapAll));
        child->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::printf("peak resident memory: %.0f MiB\n", PeakResidentKiB() / 1024.0);
    return 0;
}
