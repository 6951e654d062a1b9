// SPDX-License-Identifier: MIT
#pragma once

#include "Graphs.h"
#include "LogAnalysis.h"

#include <QMdiSubWindow>
#include <QString>
#include <memory>

class QCloseEvent;
class QLabel;
class QStatusBar;
class QVBoxLayout;

// The report window of one opened log: an MDI child holding the bar list
// (Graphs) above a one-panel status bar (StatusBar1). It owns the log's lines,
// field names, chosen field and tally. Closing it frees it through a deferred
// delete (WA_DeleteOnClose) once the event loop runs again.
class TMDIChild : public QMdiSubWindow {
    Q_OBJECT

public:
    // Builds the window with the caption "MDI Child" and runs FormCreate.
    explicit TMDIChild(QWidget* parent = nullptr);
    // Runs FormDestroy.
    ~TMDIChild() override;

    QStatusBar* StatusBar1 = nullptr;
    TGraphs* Graphs = nullptr;

    varnoki::TStringList& LogLines() { return analysis_->LogLines; }
    varnoki::TStringList& FieldNames() { return analysis_->FieldNames; }
    // The names only the log's later directives bring.
    varnoki::TStringList& AddedNames() { return analysis_->AddedNames; }
    std::string& FieldName() { return analysis_->FieldName; }
    varnoki::TURLLIST& URLList() { return analysis_->URLList; }

    // Loads the log as far as its directive; the count reads the rest.
    void LoadLog(const std::string& fileName) { analysis_->LoadLog(fileName); }
    void ReadFieldNames() { analysis_->ReadFieldNames(); }
    void ReadLaterFieldNames() { analysis_->ReadLaterFieldNames(); }
    void CountRequests() { analysis_->CountRequests(); }
    // Where the load and the count report their progress (null: nowhere).
    void SetProgress(varnoki::TProgress* progress) { analysis_->Progress = progress; }

    // Sorts the tally, adds one bar row per record from the smallest count up
    // and writes "field( total:N)" into the status panel: PrepareGraphs, then
    // ShowPreparedGraphs.
    void ShowGraphs();

    // The part of ShowGraphs that grows with the records: sorts the tally and
    // makes every row's text and percentage and the status text, touching no
    // widget, so it may run on a worker thread while nothing else uses this
    // window's analysis. Stops with varnoki::ECancelled when the progress set
    // by SetProgress is cancelled.
    void PrepareGraphs();
    // The rest, on the window's thread: hands the rows PrepareGraphs made to
    // the bar list whole (no pass over them) and writes the status text.
    void ShowPreparedGraphs();

    // The text of the status panel as shown, plain text (empty until
    // ShowGraphs).
    QString StatusText() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void FormClose(QCloseEvent* event);

    std::unique_ptr<varnoki::TLogAnalysis> analysis_;
    QVBoxLayout* clientLayout_ = nullptr; // Graphs above StatusBar1
    QLabel* statusPanel_ = nullptr;       // the status bar's one panel
    TGraphList preparedRows_;             // made by PrepareGraphs, until shown
    QString preparedStatus_;
};
