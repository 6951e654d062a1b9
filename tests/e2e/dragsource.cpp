// SPDX-License-Identifier: MIT
// A drag source for the real-window test: a small window that starts a drag
// of the given files (as a file manager does, text/uri-list) as soon as a
// mouse button goes down on it.
//
//   e2e_dragsource X Y FILE...
//
// The window is placed at X, Y; the drop action is printed when the drag ends.
//
//   e2e_dragsource --clipboard
//
// prints the text on the clipboard (as another program sees it) and ends.

#include <QApplication>
#include <QClipboard>
#include <QDrag>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

#include <cstdio>

namespace {

class DragSource : public QLabel {
public:
    explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
        setText(QStringLiteral("drag me"));
        setAlignment(Qt::AlignCenter);
        setWindowTitle(QStringLiteral("varnoki-e2e-dragsource"));
    }

protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* mime = new QMimeData;
        mime->setUrls(urls_);
        drag->setMimeData(mime);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("drop action %d\n", static_cast<int>(action));
        std::fflush(stdout);
    }

private:
    QList<QUrl> urls_;
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() == 2 && args[1] == QStringLiteral("--clipboard")) {
        std::fputs(QGuiApplication::clipboard()->text().toUtf8().constData(), stdout);
        std::fputs("\n", stdout);
        return 0;
    }
    if (args.size() < 4) {
        std::fputs("usage: e2e_dragsource X Y FILE...\n", stderr);
        return 64;
    }
    QList<QUrl> urls;
    for (qsizetype i = 3; i < args.size(); ++i) {
        urls.append(QUrl::fromLocalFile(args[i]));
    }
    DragSource source(urls);
    source.setGeometry(args[1].toInt(), args[2].toInt(), 200, 120);
    source.show();
    return QApplication::exec();
}
