// SPDX-License-Identifier: MIT
#include "Childwin.h"

#include "DisplayText.h"
#include "Graphs.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kStatusBarHeight = 19;

} // namespace

TMDIChild::TMDIChild(QWidget* parent) : QMdiSubWindow(parent) {
    setWindowTitle(QStringLiteral("MDI Child"));
    // Closing frees the window (see FormClose); no fixed geometry, so the MDI
    // area places and sizes each new window itself.
    setAttribute(Qt::WA_DeleteOnClose);

    auto* client = new QWidget;
    client->setBackgroundRole(QPalette::Button);
    client->setAutoFillBackground(true);
    clientLayout_ = new QVBoxLayout(client);
    clientLayout_->setContentsMargins(0, 0, 0, 0);
    clientLayout_->setSpacing(0);

    // One lowered panel over the whole width of the bar, then the size grip.
    StatusBar1 = new QStatusBar(client);
    statusPanel_ = new QLabel(StatusBar1);
    statusPanel_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusPanel_->setLineWidth(1);
    statusPanel_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The field name comes from the log: never rich text, which could pull
    // in pictures or read files.
    statusPanel_->setTextFormat(Qt::PlainText);
    // A long status text is cut off at the end of the bar instead of
    // widening the window.
    statusPanel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    StatusBar1->addWidget(statusPanel_, 1);
    // 19 pixels high, or as high as the panel's text needs in a larger font
    // (QStatusBar keeps 3 pixels above its items and 2 below).
    StatusBar1->setFixedHeight(std::max(kStatusBarHeight, statusPanel_->sizeHint().height() + 5));
    clientLayout_->addWidget(StatusBar1);

    setWidget(client);
    FormCreate();
}

TMDIChild::~TMDIChild() {
    FormDestroy();
}

// Makes the tally, the bar list (filling the space above the status bar) and
// the two string lists.
void TMDIChild::FormCreate() {
    analysis_ = std::make_unique<varnoki::TLogAnalysis>();
    Graphs = new TGraphs(widget());
    clientLayout_->insertWidget(0, Graphs, 1);
}

// Frees what FormCreate made in the reverse order: the field names, the
// lines, the bar list with its rows, the tally with its records.
void TMDIChild::FormDestroy() {
    if (analysis_) {
        analysis_->FieldNames.Clear();
        analysis_->LogLines.Clear();
    }
    delete Graphs;
    Graphs = nullptr;
    analysis_.reset();
}

// Closing a report window frees it: Qt deletes it through a posted deferred
// delete once control is back in the event loop, never within the close.
void TMDIChild::FormClose(QCloseEvent*) {
    setAttribute(Qt::WA_DeleteOnClose, true);
}

void TMDIChild::closeEvent(QCloseEvent* event) {
    FormClose(event);
    QMdiSubWindow::closeEvent(event);
}

void TMDIChild::ShowGraphs() {
    PrepareGraphs();
    ShowPreparedGraphs();
}

void TMDIChild::PrepareGraphs() {
    varnoki::TURLLIST& list = URLList();
    list.Sort();
    const std::int64_t count = list.GetCount();
    const varnoki::TProgress* progress = analysis_->Progress;

    // Room for every row at once.
    std::int64_t bytes = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        bytes += static_cast<std::int64_t>(list.URLAt(i).size()) + 22;
    }
    TGraphList rows;
    rows.Reserve(count, bytes);
    varnoki::TURLCOUNT record;
    for (std::int64_t i = 0; i < count; ++i) {
        if (progress != nullptr && i % 65536 == 0) {
            progress->ThrowIfCancelled();
        }
        // The values lie anywhere in the tally's memory once sorted: those a
        // few rows ahead are asked for while this one is made.
        list.PrefetchValue(i + 16);
        list.GetItem(i, record);
        const int percent = varnoki::PercentOf(record.Count, list.Total);
        rows.Append(varnoki::RowText(record.URL, record.Count), percent);
    }

    // "field( total:N)": the field name decoded for display and, when it
    // could reorder what follows it, bidi-isolated from the total.
    QString field = DisplayText(FieldName());
    if (MayReorder(field)) {
        field = Isolate(field);
    }
    const std::string total = varnoki::StatusText(std::string_view(), list.Total);
    preparedStatus_ =
        field + QString::fromLatin1(total.data(), static_cast<qsizetype>(total.size()));
    preparedRows_ = std::move(rows);
}

void TMDIChild::ShowPreparedGraphs() {
    Graphs->AddGraphs(std::move(preparedRows_));
    statusPanel_->setText(preparedStatus_);
    preparedStatus_.clear();
}

QString TMDIChild::StatusText() const {
    return statusPanel_->text();
}
