// SPDX-License-Identifier: MIT
#include "Looks.h"

#include <QApplication>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTranslator>

#include <array>
#include <functional>

namespace {

// Sets up the program's fonts, Japanese texts and icons, and paints the icons itself where it has
// to. The toolbar drawers all work on a 16-unit grid: Draw scales the painter to the wanted pixel
// size, then runs the drawer held in a table entry. MakeImageList walks that table in order and
// prefers the desktop theme's icon to the painted one. The application icon is painted the same
// way, but on a 64-unit grid. InstallLooks bundles the start-up calls; it needs a live
// QApplication, because it sets application-wide state and paints pixmaps.
const QString kFormFontFamily = QStringLiteral("ＭＳ Ｐゴシック");

using Drawer = std::function<void(QPainter&)>;

const QColor kInk(40, 40, 40);
const QColor kPaper(255, 255, 255);
const QColor kFolder(230, 180, 60);
const QColor kTitle(40, 90, 170);

void Page(QPainter& p, QRectF r) {
    QPainterPath path;
    const qreal fold = 3;
    path.moveTo(r.left(), r.top());
    path.lineTo(r.right() - fold, r.top());
    path.lineTo(r.right(), r.top() + fold);
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.closeSubpath();
    p.setPen(QPen(kInk, 1));
    p.setBrush(kPaper);
    p.drawPath(path);
    p.drawLine(QPointF(r.right() - fold, r.top()), QPointF(r.right() - fold, r.top() + fold));
    p.drawLine(QPointF(r.right() - fold, r.top() + fold), QPointF(r.right(), r.top() + fold));
}

// Only the top and the sides of r matter, so the caller must choose a line count that fits.
// Callers pass the page's rectangle moved down by 1: for a page at 1.5 the lines fall at 5, 7 and
// 9, below the fold that ends at 4.5.
void TextLines(QPainter& p, QRectF r, int lines) {
    p.setPen(QPen(QColor(120, 120, 120), 1));
    for (int i = 0; i < lines; ++i) {
        const qreal y = r.top() + 2.5 + i * 2;
        p.drawLine(QPointF(r.left() + 2, y), QPointF(r.right() - 2, y));
    }
}

// A small window: title bar and client area.
void Window(QPainter& p, QRectF r) {
    p.setPen(QPen(kInk, 1));
    p.setBrush(kPaper);
    p.drawRect(r);
    // The title strip starts half a unit in, where the inner half of the 1-unit border ends.
    p.fillRect(QRectF(r.left() + 0.5, r.top() + 0.5, r.width(), 2.5), kTitle);
}

// The two directions mirror each other about x = 8: the undo curve starts at 13 and its tip is at
// 3, the redo curve starts at 3 and its tip is at 13.
void Arrow(QPainter& p, bool left) {
    p.setPen(QPen(kTitle, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    if (left) {
        path.moveTo(13, 12);
        path.cubicTo(13, 5, 6, 4, 4, 8);
    } else {
        path.moveTo(3, 12);
        path.cubicTo(3, 5, 10, 4, 12, 8);
    }
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(kTitle);
    const QPointF tip = left ? QPointF(3, 9) : QPointF(13, 9);
    // d points from the tip back into the arrow head. For undo the corners are (3, 9), (7, 5) and
    // (7.5, 10.5); for redo (13, 9), (9, 5) and (8.5, 10.5).
    const qreal d = left ? 1 : -1;
    p.drawPolygon(QPolygonF({tip, tip + QPointF(d * 4, -4), tip + QPointF(d * 4.5, 1.5)}));
}

void Floppy(QPainter& p) {
    p.setPen(QPen(kInk, 1));
    p.setBrush(QColor(60, 90, 150));
    p.drawRect(QRectF(2.5, 2.5, 11, 11));
    p.setBrush(kPaper);
    p.drawRect(QRectF(4.5, 2.5, 7, 4));
    p.fillRect(QRectF(5, 9, 6, 4.5), QColor(200, 200, 200));
}

void Badge(QPainter& p, const QString& text) {
    p.setPen(Qt::NoPen);
    p.setBrush(kTitle);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    QFont font = p.font();
    // The pixel size counts in grid units here, since the painter is scaled: in a 32-pixel picture
    // the letter is set at 22 pixels.
    font.setPixelSize(11);
    font.setBold(true);
    p.setFont(font);
    p.setPen(kPaper);
    p.drawText(QRectF(0, 0, 16, 16), Qt::AlignCenter, text);
}

// One image: the theme name to try first, a second name or null, and the drawer used when the
// theme has neither.
struct Picture {
    const char* themeName;
    const char* otherThemeName;
    Drawer draw;
};

// An entry's position is its image index, which the main window's command table refers to by
// number: 7 there means the "document-open" entry. Inserting or reordering entries changes the
// pictures of those commands. Keep the array size equal to the number of entries: a shorter list
// still compiles, but leaves entries with an empty drawer, and calling one throws.
const std::array<Picture, 18>& Pictures() {
    static const std::array<Picture, 18> pictures = {{
        // 0: cut
        {"edit-cut", nullptr,
         [](QPainter& p) {
             p.setPen(QPen(kInk, 1.2));
             p.drawLine(QPointF(4, 1.5), QPointF(10, 10));
             p.drawLine(QPointF(12, 1.5), QPointF(6, 10));
             p.setBrush(Qt::NoBrush);
             p.setPen(QPen(QColor(190, 30, 30), 1.5));
             p.drawEllipse(QRectF(2, 10, 4.5, 4.5));
             p.drawEllipse(QRectF(9.5, 10, 4.5, 4.5));
         }},
        // 1: copy
        {"edit-copy", nullptr,
         [](QPainter& p) {
             Page(p, QRectF(1.5, 1.5, 8, 10));
             TextLines(p, QRectF(1.5, 2.5, 8, 10), 3);
             // Painted second, so its paper fill hides the part of the first sheet behind it.
             Page(p, QRectF(6.5, 4.5, 8, 10));
             TextLines(p, QRectF(6.5, 5.5, 8, 10), 3);
         }},
        // 2: paste
        {"edit-paste", nullptr,
         [](QPainter& p) {
             p.setPen(QPen(kInk, 1));
             p.setBrush(QColor(170, 120, 60));
             p.drawRect(QRectF(2.5, 2.5, 9, 12));
             p.setBrush(QColor(200, 200, 200));
             p.drawRect(QRectF(4.5, 1.5, 5, 2.5));
             Page(p, QRectF(7.5, 6.5, 7, 8));
             TextLines(p, QRectF(7.5, 7.5, 7, 8), 3);
         }},
        // 3: undo
        {"edit-undo", nullptr, [](QPainter& p) { Arrow(p, true); }},
        // 4: redo
        {"edit-redo", nullptr, [](QPainter& p) { Arrow(p, false); }},
        // 5: delete
        {"edit-delete", nullptr,
         [](QPainter& p) {
             p.setPen(QPen(QColor(200, 30, 30), 2.5, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(4, 4), QPointF(12, 12));
             p.drawLine(QPointF(12, 4), QPointF(4, 12));
         }},
        // 6: new
        {"document-new", nullptr, [](QPainter& p) { Page(p, QRectF(3.5, 1.5, 9, 13)); }},
        // 7: open
        {"document-open", nullptr,
         [](QPainter& p) {
             p.setPen(QPen(kInk, 1));
             // The back of the folder is darker than its front flap: a factor of 115 divides the
             // brightness by 1.15, here from 230 to 200.
             p.setBrush(kFolder.darker(115));
             p.drawRect(QRectF(1.5, 3.5, 12, 10));
             p.drawRect(QRectF(1.5, 2.5, 5, 1));
             p.setBrush(kFolder);
             p.drawPolygon(QPolygonF(
                 {QPointF(1.5, 13.5), QPointF(4, 6.5), QPointF(15, 6.5), QPointF(13.5, 13.5)}));
         }},
        // 8: save
        {"document-save", nullptr, [](QPainter& p) { Floppy(p); }},
        // 9: save as
        {"document-save-as", nullptr,
         [](QPainter& p) {
             Floppy(p);
             p.setPen(QPen(QColor(200, 120, 30), 2, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(9, 14), QPointF(14.5, 8.5));
         }},
        // 10: print
        {"document-print", nullptr,
         [](QPainter& p) {
             Page(p, QRectF(4.5, 1.5, 7, 6));
             p.setPen(QPen(kInk, 1));
             p.setBrush(QColor(190, 190, 190));
             p.drawRect(QRectF(1.5, 6.5, 13, 6));
             // The printed sheet comes last to lie over the printer's body, whereas the body hides
             // the lower edge of the sheet above.
             Page(p, QRectF(4.5, 10.5, 7, 4));
         }},
        // 11: find
        {"edit-find", nullptr,
         [](QPainter& p) {
             p.setPen(QPen(kInk, 1.5));
             p.setBrush(QColor(220, 235, 255));
             p.drawEllipse(QRectF(2, 2, 8, 8));
             p.setPen(QPen(kInk, 2.5, Qt::SolidLine, Qt::RoundCap));
             p.drawLine(QPointF(9.5, 9.5), QPointF(14, 14));
         }},
        // 12: help
        {"help-contents", nullptr, [](QPainter& p) { Badge(p, QStringLiteral("?")); }},
        // 13: about
        {"help-about", nullptr, [](QPainter& p) { Badge(p, QStringLiteral("i")); }},
        // 14: close window
        {"window-close", nullptr,
         [](QPainter& p) {
             Window(p, QRectF(1.5, 1.5, 13, 13));
             p.setPen(QPen(QColor(200, 30, 30), 1.5));
             p.drawLine(QPointF(5, 7), QPointF(11, 13));
             p.drawLine(QPointF(11, 7), QPointF(5, 13));
         }},
        // 15: tile horizontally (windows stacked one above the other)
        {"window-tile-horizontal", "view-split-top-bottom",
         [](QPainter& p) {
             Window(p, QRectF(1.5, 1.5, 13, 6));
             Window(p, QRectF(1.5, 8.5, 13, 6));
         }},
        // 16: tile vertically (windows side by side)
        {"window-tile-vertical", "view-split-left-right",
         [](QPainter& p) {
             Window(p, QRectF(1.5, 1.5, 6, 13));
             Window(p, QRectF(8.5, 1.5, 6, 13));
         }},
        // 17: cascade
        {"window-cascade", nullptr,
         [](QPainter& p) {
             // Each window lies 2 units right of and 2.5 below the one before and covers part of
             // it; the last ends at 14.5 both ways.
             Window(p, QRectF(1.5, 1.5, 9, 8));
             Window(p, QRectF(3.5, 4.0, 9, 8));
             Window(p, QRectF(5.5, 6.5, 9, 8));
         }},
    }};
    return pictures;
}

QPixmap Draw(const Drawer& draw, int size) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so it is cleared before anything is painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // From here on the drawer's units are sixteenths of the picture: at 32 pixels each unit is 2
    // pixels wide.
    painter.scale(size / 16.0, size / 16.0);
    draw(painter);
    return pixmap;
}

// The application icon on a 64-unit grid; packaging/varnoki.svg draws the same.
void DrawApplicationIcon(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1f, 0x5f, 0xa8));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);
    const QColor dark(0x0b, 0x2d, 0x55);
    const qreal lengths[3] = {44, 29, 15};
    for (int i = 0; i < 3; ++i) {
        // The tracks start at 12, 27 and 42, each 10 high with 5 between them. The dark bar is
        // painted over the white track from its left end; the first, 44 long, fills it.
        const QRectF track(10, 12 + 15 * i, 44, 10);
        p.setPen(QPen(dark, 1.5));
        p.setBrush(Qt::white);
        p.drawRect(track);
        p.setPen(Qt::NoPen);
        p.setBrush(dark);
        p.drawRect(QRectF(track.left(), track.top(), lengths[i], track.height()));
    }
}

} // namespace

void InstallFormFont() {
    QFont::insertSubstitutions(kFormFontFamily, {QStringLiteral("IPAPGothic")});
    QFont font(kFormFontFamily);
    // A size in pixels does not vary with the screen's DPI, as one in points would.
    font.setPixelSize(12);
    QApplication::setFont(font);
}

bool InstallJapaneseTranslations(QApplication& app) {
    // Set before the translation is looked for, so the Japanese locale stays in force even when
    // this function returns false.
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    // The application owns the translator, because installing one does not transfer ownership and
    // it must outlive this call.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ja"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QApplication::installTranslator(translator);
    return true;
}

void InstallLooks(QApplication& app) {
    InstallFormFont();
    InstallJapaneseTranslations(app);
    QApplication::setWindowIcon(ApplicationIcon());
}

// Appends exactly one icon per table entry, whatever its source, so list positions match the
// table's indexes.
QList<QIcon> MakeImageList() {
    QList<QIcon> images;
    images.reserve(static_cast<qsizetype>(Pictures().size()));
    for (const Picture& picture : Pictures()) {
        QIcon icon = QIcon::fromTheme(QLatin1String(picture.themeName));
        if (icon.isNull() && picture.otherThemeName) {
            icon = QIcon::fromTheme(QLatin1String(picture.otherThemeName));
        }
        // Drawn at two sizes, so that a high-density screen gets a sharp 32-pixel picture instead
        // of an enlarged 16-pixel one.
        if (icon.isNull()) {
            icon = QIcon(Draw(picture.draw, 16));
            icon.addPixmap(Draw(picture.draw, 32));
        }
        images.append(icon);
    }
    return images;
}

QIcon ApplicationIcon() {
    QIcon icon;
    // Each size is painted afresh from the shapes rather than scaled from another; at 16 pixels
    // the factor is 0.25, at 256 it is 4.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 64.0, size / 64.0);
        DrawApplicationIcon(painter);
        // Painting ends before the icon takes the pixmap, whose data is implicitly shared.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
