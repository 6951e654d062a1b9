// SPDX-License-Identifier: MIT
// The field chooser Form2 and its radio group.
#include "ShellTestKit.h"

#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <memory>

namespace {

const QStringList kFive = {"date", "time", "c-ip", "cs-method", "cs-uri-stem"};

void Fill(const QStringList& names) {
    TRadioGroup::TItems& items = Form2->RadioGroup1->Items();
    items.Clear();
    for (const QString& name : names) {
        items.Add(name.toStdString());
    }
}

} // namespace

class ChooserTest : public QObject {
    Q_OBJECT

private slots:
    void init() { forms_ = std::make_unique<Forms>(); }
    void cleanup() { forms_.reset(); }

    void radioGroupRules();
    void layout();
    void manyNames_data();
    void manyNames();
    void okNeedsACheck();
    void cancelReturns2_data();
    void cancelReturns2();
    void secondShowKeepsTheCheck();
    void emptyListOnlyCancels();
    void keys_data();
    void keys();
    void arrows_data();
    void arrows();

private:
    std::unique_ptr<Forms> forms_;
};

// Emptying clears the check, appending keeps it; the user's check sets the
// item index and then fires Click, a check set by code does not.
void ChooserTest::radioGroupRules() {
    TRadioGroup* group = Form2->RadioGroup1;
    QSignalSpy clicks(group, &TRadioGroup::Click);
    Fill(kFive);
    QCOMPARE(group->Items().Count(), 5);
    QCOMPARE(group->ItemIndex(), -1);
    group->SetItemIndex(2);
    QCOMPARE(group->ItemIndex(), 2);
    QVERIFY(group->Button(2)->isChecked());
    QCOMPARE(clicks.count(), 0);
    group->Items().Add("sc-status");
    QCOMPARE(group->ItemIndex(), 2);
    QVERIFY(group->Button(2)->isChecked());
    group->SetItemIndex(7);
    QCOMPARE(group->ItemIndex(), 2);
    group->SetItemIndex(-1);
    QCOMPARE(group->ItemIndex(), -1);
    QVERIFY(!group->Button(2)->isChecked());

    Form2->show();
    ClickItem(group, 4);
    QCOMPARE(group->ItemIndex(), 4);
    QCOMPARE(clicks.count(), 1);
    Form2->hide();

    Fill(kFive);
    QCOMPARE(group->ItemIndex(), -1);
    for (int i = 0; i < 5; ++i) {
        QVERIFY(!group->Button(i)->isChecked());
        QCOMPARE(group->Button(i)->text(), kFive[i]);
    }
    group->Items().Clear();
    QCOMPARE(group->Items().Count(), 0);
    QCOMPARE(group->Button(0), nullptr);
}

void ChooserTest::layout() {
    QCOMPARE(Form2->windowTitle(), QString("Form2"));
    QCOMPARE(Form2->size(), QSize(309, 367));
    QCOMPARE(Form2->minimumSize(), Form2->maximumSize());
    QVERIFY(Form2->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(
        !(Form2->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    QCOMPARE(Form2->RadioGroup1->geometry(), QRect(0, 0, 309, 321));
    QCOMPARE(Form2->RadioGroup1->title(), QString("RadioGroup1"));
    QCOMPARE(Form2->Button1->geometry(), QRect(136, 336, 75, 25));
    QCOMPARE(Form2->Button2->geometry(), QRect(224, 336, 75, 25));
    QCOMPARE(Form2->Button1->text(), QString("OK"));
    QCOMPARE(Form2->Button2->text(), QString("CANCEL"));
    QVERIFY(!Form2->Button1->isEnabled());
    for (QPushButton* button : {Form2->Button1, Form2->Button2}) {
        QVERIFY(!button->isDefault());
        QVERIFY(!button->autoDefault());
    }

    // One column, equal heights, top to bottom in item order, filling the
    // group: more items make every button lower while each keeps a line of
    // text, and the group keeps its height.
    TRadioGroup* group = Form2->RadioGroup1;
    Fill({"x"});
    const int line = group->LineHeight();
    QVERIFY(line >= group->fontMetrics().height());
    // The caption and the frame take what one button does not.
    const int chrome = group->FittingHeight() - line;
    const int most = (321 - chrome) / line; // the most names the design height holds
    QVERIFY(most > 5);
    for (int count : {5, most}) {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            names.append(QString("f%1").arg(i));
        }
        Fill(names);
        ModalDriver driver;
        driver.Then([&](QWidget* dialog) {
            // Shown, the form keeps its design size.
            QCOMPARE(dialog->size(), QSize(309, 367));
            QCOMPARE(group->geometry(), QRect(0, 0, 309, 321));
            const int height = group->Button(0)->height();
            QVERIFY(height >= line);
            const QPoint first = group->Button(0)->mapTo(group, QPoint(0, 0));
            for (int i = 0; i < count; ++i) {
                const QRect r = group->Button(i)->geometry();
                QCOMPARE(r.height(), height);
                QCOMPARE(group->Button(i)->mapTo(group, QPoint(0, 0)),
                         first + QPoint(0, i * height));
                QCOMPARE(r.width(), group->width() - 16);
            }
            QCOMPARE(first.x(), 8);
            QVERIFY(first.y() + count * height <= group->height());
            QVERIFY(height * count > group->height() - 2 * first.y());
        });
        Form2->exec();
        QCOMPARE(driver.Handled(), 1);
    }

    // Centred over the main window when shown.
    Fill(kFive);
    ModalDriver driver;
    QPoint centre;
    driver.Then([&](QWidget* dialog) { centre = dialog->frameGeometry().center(); });
    Form2->exec();
    QCOMPARE(driver.Handled(), 1);
    QVERIFY((centre - MainForm->frameGeometry().center()).manhattanLength() <= 2);
}

void ChooserTest::manyNames_data() {
    QTest::addColumn<int>("extra"); // names beyond what the design height holds
    QTest::addColumn<bool>("scrolls");
    QTest::newRow("a few more: taller") << 5 << false;
    QTest::newRow("more than the screen holds: scrolls") << 400 << true;
}

// Past the names the design height holds, every button stays a line of text
// high: the form grows, up to the screen's height, and then the group
// scrolls; every name can be brought into view and checked, by mouse and by
// keys, and OK and CANCEL stay below the group.
void ChooserTest::manyNames() {
    QFETCH(int, extra);
    QFETCH(bool, scrolls);
    TRadioGroup* group = Form2->RadioGroup1;
    Fill({"x"});
    const int line = group->LineHeight();
    const int count = (321 - (group->FittingHeight() - line)) / line + extra;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        names.append(QString("field-%1").arg(i));
    }
    Fill(names);
    const auto shows = [group](int i) {
        QRadioButton* button = group->Button(i);
        return button->visibleRegion().boundingRect() == button->rect();
    };
    auto driver = std::make_unique<ModalDriver>();
    driver->Then([&](QWidget* dialog) {
        const QRect screen = dialog->screen()->availableGeometry();
        QVERIFY(screen.contains(dialog->frameGeometry()));
        QCOMPARE(dialog->width(), 309);
        QVERIFY(dialog->height() > 367);
        QCOMPARE(group->geometry(), QRect(0, 0, 309, dialog->height() - 46));
        QCOMPARE(Form2->Button1->geometry(), QRect(136, group->height() + 15, 75, 25));
        QCOMPARE(Form2->Button2->geometry(), QRect(224, group->height() + 15, 75, 25));
        for (int i = 0; i < count; ++i) {
            const QRect r = group->Button(i)->geometry();
            QCOMPARE(r.height(), line);
            QCOMPARE(r.top(), group->Button(0)->y() + i * line);
            QVERIFY(r.width() > line);
        }
        QVERIFY(shows(0));
        QCOMPARE(shows(count - 1), !scrolls);
        if (scrolls) {
            // Grown to the screen's height, as far as the frame allows.
            QVERIFY(dialog->frameGeometry().height() > screen.height() - 30);
        }

        // Keys: Up from the first name goes round to the last, into view.
        group->Button(0)->setFocus();
        QTest::keyClick(group->Button(0), Qt::Key_Up);
        QCOMPARE(group->ItemIndex(), count - 1);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(group->Button(count - 1)));
        QVERIFY(shows(count - 1));
        QTest::keyClick(group->Button(count - 1), Qt::Key_Down);
        QCOMPARE(group->ItemIndex(), 0);
        QVERIFY(shows(0));

        // Mouse: the name in the middle, scrolled to and clicked.
        const int middle = count / 2;
        if (scrolls) {
            QVERIFY(!shows(middle));
            auto* area = group->findChild<QScrollArea*>();
            QVERIFY(area);
            QScrollBar* bar = area->verticalScrollBar();
            QVERIFY(bar->isVisible());
            while (!shows(middle) && bar->value() < bar->maximum()) {
                bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
            }
        }
        QVERIFY(shows(middle));
        ClickItem(group, middle);
        QCOMPARE(group->ItemIndex(), middle);
        QVERIFY(Form2->Button1->isEnabled());
        Form2->Button1->click();
    });
    QCOMPARE(Form2->exec(), 1);
    QCOMPARE(driver->Handled(), 1);
    driver.reset();
    QCOMPARE(MainForm->SelectedField, names[count / 2].toStdString());

    // Back to a few names, the form is back to its design size.
    Fill(kFive);
    ModalDriver again;
    QSize size;
    again.Then([&](QWidget* dialog) { size = dialog->size(); });
    Form2->exec();
    QCOMPARE(size, QSize(309, 367));
}

// After a refill nothing is checked and OK is disabled; checking the third
// name enables it; OK returns 1 and stores the third name.
void ChooserTest::okNeedsACheck() {
    Fill(kFive);
    MainForm->SelectedField = "before";
    ModalDriver driver;
    driver.Then([](QWidget*) {
        QVERIFY(!Form2->Button1->isEnabled());
        ClickItem(Form2->RadioGroup1, 2);
        QVERIFY(Form2->Button1->isEnabled());
        QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    });
    QCOMPARE(Form2->exec(), 1);
    QCOMPARE(MainForm->SelectedField, std::string("c-ip"));
}

void ChooserTest::cancelReturns2_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Esc") << "esc";
    QTest::newRow("CANCEL") << "cancel";
    QTest::newRow("close box") << "close";
}

void ChooserTest::cancelReturns2() {
    QFETCH(QString, how);
    Fill(kFive);
    MainForm->SelectedField = "before";
    ModalDriver driver;
    driver.Then([how](QWidget* dialog) {
        ClickItem(Form2->RadioGroup1, 1);
        if (how == "esc") {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        } else if (how == "cancel") {
            QTest::mouseClick(Form2->Button2, Qt::LeftButton);
        } else {
            dialog->close();
        }
        QVERIFY(!dialog->isVisible());
    });
    QCOMPARE(Form2->exec(), 2);
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(MainForm->SelectedField, std::string("before"));
    // The check survives the cancel.
    QCOMPARE(Form2->RadioGroup1->ItemIndex(), 1);
}

void ChooserTest::secondShowKeepsTheCheck() {
    Fill(kFive);
    ModalDriver driver;
    driver.Then([](QWidget*) {
        ClickItem(Form2->RadioGroup1, 3);
        Form2->Button2->click();
    });
    driver.Then([](QWidget*) {
        QVERIFY(Form2->RadioGroup1->Button(3)->isChecked());
        QCOMPARE(Form2->RadioGroup1->ItemIndex(), 3);
        QVERIFY(Form2->Button1->isEnabled());
        // The focus starts on the checked name.
        QCOMPARE(QApplication::focusWidget(), Form2->RadioGroup1->Button(3));
        Form2->Button1->click();
    });
    QCOMPARE(Form2->exec(), 2);
    QCOMPARE(Form2->exec(), 1);
    QCOMPARE(MainForm->SelectedField, std::string("cs-method"));
}

void ChooserTest::emptyListOnlyCancels() {
    Fill({});
    ModalDriver driver;
    driver.Then([](QWidget*) {
        QVERIFY(!Form2->Button1->isEnabled());
        QTest::mouseClick(Form2->Button1, Qt::LeftButton);
        QTest::mouseClick(Form2->RadioGroup1, Qt::LeftButton);
        QVERIFY(Form2->isVisible());
        QVERIFY(!Form2->Button1->isEnabled());
        // With no names the focus starts on CANCEL.
        QCOMPARE(QApplication::focusWidget(), Form2->Button2);
        QTest::keyClick(Form2->Button2, Qt::Key_Return);
    });
    QCOMPARE(Form2->exec(), 2);
}

// Enter presses only the focused push button; on a radio button it does
// nothing. Space presses the focused button too.
void ChooserTest::keys_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result"); // 0: still open
    QTest::newRow("Enter on a radio button") << "radio" << int(Qt::Key_Return) << 0;
    QTest::newRow("keypad Enter on a radio button") << "radio" << int(Qt::Key_Enter) << 0;
    QTest::newRow("Enter on OK") << "ok" << int(Qt::Key_Return) << 1;
    QTest::newRow("Space on OK") << "ok" << int(Qt::Key_Space) << 1;
    QTest::newRow("Enter on CANCEL") << "cancel" << int(Qt::Key_Return) << 2;
    QTest::newRow("Space on CANCEL") << "cancel" << int(Qt::Key_Space) << 2;
}

void ChooserTest::keys() {
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, result);
    Fill(kFive);
    MainForm->SelectedField = "before";
    bool open = false;
    ModalDriver driver;
    driver.Then([&](QWidget* dialog) {
        ClickItem(Form2->RadioGroup1, 4);
        QWidget* target = focus == "radio" ? static_cast<QWidget*>(Form2->RadioGroup1->Button(4))
                          : focus == "ok"  ? Form2->Button1
                                           : Form2->Button2;
        target->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), target);
        QTest::keyClick(target, Qt::Key(key));
        open = dialog->isVisible();
        if (open) {
            QCOMPARE(Form2->RadioGroup1->ItemIndex(), 4);
        }
    });
    const int got = Form2->exec();
    QCOMPARE(open, result == 0);
    if (result != 0) {
        QCOMPARE(got, result);
        QCOMPARE(MainForm->SelectedField, std::string(result == 1 ? "cs-uri-stem" : "before"));
    }
}

// The arrows move the check as on the desktop's radio group, checked or not
// before: the button moved to is checked, RadioGroup1Click runs (OK enables)
// and it has the focus; the ends wrap round.
void ChooserTest::arrows_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("checked"); // -1: none; the focus starts on the first
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("clicks");
    const int down = Qt::Key_Down;
    const int up = Qt::Key_Up;
    const int left = Qt::Key_Left;
    const int right = Qt::Key_Right;
    QTest::newRow("none checked, Down") << 5 << -1 << QList<int>{down} << 1 << 1;
    QTest::newRow("none checked, Right") << 5 << -1 << QList<int>{right} << 1 << 1;
    QTest::newRow("none checked, Up wraps to the last") << 5 << -1 << QList<int>{up} << 4 << 1;
    QTest::newRow("none checked, Left wraps to the last") << 5 << -1 << QList<int>{left} << 4 << 1;
    QTest::newRow("none checked, Down three times")
        << 5 << -1 << QList<int>{down, down, down} << 3 << 3;
    QTest::newRow("checked, Down") << 5 << 2 << QList<int>{down} << 3 << 1;
    QTest::newRow("checked, Up") << 5 << 2 << QList<int>{up} << 1 << 1;
    QTest::newRow("last checked, Down wraps to the first") << 5 << 4 << QList<int>{down} << 0 << 1;
    QTest::newRow("there and back") << 5 << 0 << QList<int>{down, up} << 0 << 2;
    QTest::newRow("one name, none checked, Down checks it")
        << 1 << -1 << QList<int>{down} << 0 << 1;
    QTest::newRow("one name, checked, Up leaves it") << 1 << 0 << QList<int>{up} << 0 << 0;
}

void ChooserTest::arrows() {
    QFETCH(int, count);
    QFETCH(int, checked);
    QFETCH(QList<int>, keys);
    QFETCH(int, expected);
    QFETCH(int, clicks);
    Fill(kFive.mid(0, count));
    TRadioGroup* group = Form2->RadioGroup1;
    group->SetItemIndex(checked);
    QSignalSpy spy(group, &TRadioGroup::Click);
    bool okBefore = true;
    bool okAfter = false;
    QWidget* focus = nullptr;
    ModalDriver driver;
    driver.Then([&](QWidget*) {
        okBefore = Form2->Button1->isEnabled();
        QRadioButton* start = group->Button(checked >= 0 ? checked : 0);
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(start));
        for (int key : keys) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
        }
        okAfter = Form2->Button1->isEnabled();
        focus = QApplication::focusWidget();
    });
    Form2->exec();
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(okBefore, checked >= 0);
    QCOMPARE(group->ItemIndex(), expected);
    QVERIFY(group->Button(expected)->isChecked());
    QCOMPARE(spy.count(), clicks);
    QVERIFY(okAfter);
    QCOMPARE(focus, static_cast<QWidget*>(group->Button(expected)));
}

QTEST_MAIN(ChooserTest)
#include "chooser_test.moc"
