#pragma once
// The multi-ping's round trips over time, drawn live: time along x, ms along
// y over the list's colour bands, lost probes marked apart (never drawn as
// zero). However many pings there are, each pixel column draws one summary.

#include "results/ping_statistics.h"

#include <QWidget>
#include <vector>

// What one pixel column of the graph stands for.
struct GraphColumn {
    int answered = 0;
    int lost = 0;
    int failed = 0;
    float min = 0;
    float max = 0;
    double sum = 0;
    float mean() const { return answered ? float(sum / answered) : 0.0f; }
};

// Spreads the samples over `columns` columns by their time, first to last.
std::vector<GraphColumn> GraphColumns(const std::vector<PingSample>& samples, int columns);

class LatencyGraph : public QWidget {
public:
    // A window of its own over `parent` (or, with Qt::Widget, a control in
    // it); draws `series` whenever it changes.
    LatencyGraph(const PingSeries& series, QWidget* parent, Qt::WindowFlags flags = Qt::Window);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const PingSeries& series_;
};
