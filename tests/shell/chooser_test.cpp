// SPDX-License-Identifier: MIT
// The field chooser Form2 and its radio group.
#include "ShellTestKit.h"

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

    // One column, equal heights, top to bottom in item order; more items
    // make every button lower, the group keeps its height.
    for (int count : {5, 40}) {
        QStringList names;
        for (int i = 0; i < count; ++i) {
            names.append(QString("f%1").arg(i));
        }
        Fill(names);
        TRadioGroup* group = Form2->RadioGroup1;
        const int height = group->Button(0)->height();
        QVERIFY(height > 0);
        for (int i = 0; i < count; ++i) {
            const QRect r = group->Button(i)->geometry();
            QCOMPARE(r.height(), height);
            QCOMPARE(r.left(), group->Button(0)->x());
            QCOMPARE(r.top(), group->Button(0)->y() + i * height);
            QVERIFY(r.right() < group->width());
        }
        QVERIFY(group->Button(count - 1)->geometry().bottom() < group->height());
        QVERIFY(height * count > group->height() - 2 * group->Button(0)->y());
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
