// SPDX-License-Identifier: MIT
#pragma once

#include <QIcon>
#include <QList>

class QApplication;

// The forms' common font: "ＭＳ Ｐゴシック" at 12 pixels. fontconfig maps that
// name to a Latin font here, and Qt would then take each missing glyph from
// some other font; the substitution makes every glyph come from IPAPGothic, a
// Japanese Gothic with the same metrics.
void InstallFormFont();

// Qt's own Japanese texts (file dialog, context menus) from the system's Qt
// translations, and the Japanese locale. Returns false when the translation
// is not installed; the program then runs with Qt's English texts.
bool InstallJapaneseTranslations(QApplication& app);

// Font, translations and the application icon, as start-up sets them.
void InstallLooks(QApplication& app);

// The 18 pictures (16 x 16) of the main window's image list. Each comes from
// the desktop's icon theme when the theme has it, otherwise it is drawn here.
QList<QIcon> MakeImageList();

// The program's own icon: a blue tile with three bar gauges.
QIcon ApplicationIcon();
