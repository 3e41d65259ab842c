/*
 * Draws a multi-ping's latency graph. GraphColumns sorts the series' samples by time into one
 * column per pixel of plot width, counting lost, failed and answered probes and keeping each
 * column's min, max and sum. paintEvent picks a round axis top from the highest answered max, then
 * draws the statistics summary, the loss legend, the coloured latency bands, the axes and finally
 * the columns, clipped to the plot. Plot maps milliseconds to y, holding values above the axis top
 * at the plot's top edge.
 */
#include "window/latency_graph.h"

#include "window/results_list.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <optional>

namespace {

const QColor kLossColour(60, 60, 60);
// Pixel margins around the plot: the left one holds the ms labels, the top one the summary line,
// the bottom one the sample times.
constexpr int kLeftMargin = 52;
constexpr int kRightMargin = 14;
constexpr int kTopMargin = 26;
constexpr int kBottomMargin = 22;

// A round top for the ms axis: 1, 2 or 5 times a power of ten, at least 100 ms
// so the green and blue bands show from the start.
double AxisTop(double highest)
{
    const double wanted = std::max(100.0, highest * 1.1);
    // For example, a highest of 130 gives a wanted top of 143 and a power of 100; a step of 1
    // gives 100, which falls short, so 2 gives 200. A highest of 0 gives exactly 100.
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= wanted) return step * power;
    return 10 * power;
}

class Plot {
public:
    Plot(const QRect& area, double top) : area_(area), top_(top) {}
    // Zero ms maps to the pixel just below the area. With an area top of 26, a height of 252 and a
    // top_ of 200, a value of 100 ms gives 278 - 126 = 152.
    double Y(double ms) const { return area_.bottom() + 1 - std::min(ms, top_) / top_ * area_.height(); }
    const QRect& area() const { return area_; }
    double top() const { return top_; }

private:
    QRect area_;
    double top_;
};

void DrawBands(QPainter& painter, const Plot& plot)
{
    const QRect& area = plot.area();
    struct Band {
        double from, to;
        QColor colour;
    } bands[] = {{0, 200, RowColor(100.0f)}, {200, 400, RowColor(300.0f)}, {400, plot.top(), RowColor(500.0f)}};
    for (Band band : bands) {
        if (band.from >= plot.top()) break;
        // A faint tint keeps the bands behind the data.
        band.colour.setAlpha(30);
        const QPointF topLeft(area.left(), plot.Y(std::min(band.to, plot.top())));
        painter.fillRect(QRectF(topLeft, QPointF(area.right() + 1, plot.Y(band.from))), band.colour);
    }
}

void DrawAxes(QPainter& painter, const Plot& plot, const std::vector<PingSample>& samples)
{
    const QRect& area = plot.area();
    painter.setPen(QColor(150, 150, 150));
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    // Five ticks at quarters of the axis top; a top of 200 labels them 0, 50, 100, 150 and 200 ms.
    for (int i = 0; i <= 4; ++i) {
        const double ms = plot.top() * i / 4;
        const int y = int(plot.Y(ms));
        painter.drawLine(area.left() - 3, y, area.left(), y);
        painter.drawText(QRect(0, y - 8, kLeftMargin - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                         QString::number(ms, 'g', 6) + QStringLiteral(" ms"));
    }
    if (samples.empty()) return;
    const auto timeText = [](qint64 msecs) {
        return QDateTime::fromMSecsSinceEpoch(msecs).toString(QStringLiteral("HH:mm:ss"));
    };
    const int textTop = area.bottom() + 4;
    // The first and the last sample times go under the left and right ends of the plot.
    painter.drawText(QRect(area.left(), textTop, 80, 16), Qt::AlignLeft, timeText(samples.front().msecsSinceEpoch));
    painter.drawText(QRect(area.right() - 80, textTop, 80, 16), Qt::AlignRight,
                     timeText(samples.back().msecsSinceEpoch));
}

// A lost probe: a dashed line across the plot under a dark triangle above it.
void DrawLossMark(QPainter& painter, const QRect& area, double x)
{
    painter.setPen(QPen(kLossColour, 1, Qt::DashLine));
    painter.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(kLossColour);
    const QPointF tip(x, area.top() - 1);
    painter.drawPolygon(QPolygonF{tip, tip + QPointF(-4, -7), tip + QPointF(4, -7)});
    painter.setBrush(Qt::NoBrush);
}

// Answered columns as a line through their means with a bar from min to max;
// a column with only lost or failed probes breaks the line; a lost probe gets
// a dark mark across the plot and a tick above it.
void DrawColumns(QPainter& painter, const Plot& plot, const std::vector<GraphColumn>& columns, bool showPoints)
{
    const QRect& area = plot.area();
    std::optional<QPointF> previous;
    for (size_t i = 0; i < columns.size(); ++i) {
        const GraphColumn& column = columns[i];
        // Column i is centred on the i-th pixel of the plot.
        const double x = area.left() + double(i) + 0.5;
        if (column.lost > 0) DrawLossMark(painter, area, x);
        if (column.answered == 0) {
            // An empty column keeps the line going across it; a column with only lost or failed
            // probes breaks it.
            if (column.lost > 0 || column.failed > 0) previous.reset();
            continue;
        }
        const QPointF point(x, plot.Y(column.mean()));
        // The min-to-max bar is coloured by the max, the mean line by the mean.
        painter.setPen(RowColor(column.max));
        painter.drawLine(QPointF(x, plot.Y(column.min)), QPointF(x, plot.Y(column.max)));
        painter.setPen(QPen(RowColor(column.mean()), 1.5));
        if (previous) painter.drawLine(*previous, point);
        if (showPoints) painter.drawEllipse(point, 2, 2);
        previous = point;
    }
}

}  // namespace

std::vector<GraphColumn> GraphColumns(const std::vector<PingSample>& samples, int columns)
{
    // A column count of zero or less yields an empty result.
    std::vector<GraphColumn> result(size_t(std::max(columns, 0)));
    if (samples.empty() || result.empty()) return result;
    const qint64 first = samples.front().msecsSinceEpoch;
    // The +1 makes the span at least 1 and keeps the last sample below the column count: with
    // samples at 0 and 999 ms and 100 columns, the span is 1000 and the last sample lands in
    // column 999 * 100 / 1000 = 99.
    const qint64 span = std::max<qint64>(samples.back().msecsSinceEpoch - first, 0) + 1;
    for (const PingSample& sample : samples) {
        // The clamp keeps a sample timed before the first or after the last inside the range.
        const qint64 offset = std::clamp<qint64>(sample.msecsSinceEpoch - first, 0, span - 1);
        GraphColumn& column = result[size_t(offset * columns / span)];
        if (sample.status == PingStatus::NoResponse) {
            ++column.lost;
        } else if (sample.status == PingStatus::ProbeFailed) {
            ++column.failed;
        } else {
            // The first answered sample sets both min and max; later ones widen them.
            column.min = column.answered ? std::min(column.min, sample.milliseconds) : sample.milliseconds;
            column.max = column.answered ? std::max(column.max, sample.milliseconds) : sample.milliseconds;
            column.sum += sample.milliseconds;
            ++column.answered;
        }
    }
    return result;
}

LatencyGraph::LatencyGraph(const PingSeries& series, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), series_(series)
{
    setObjectName(QStringLiteral("frmGraph"));
    setWindowTitle(QStringLiteral("Multi Ping latency - Hopscan"));
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    resize(760, 300);  // room for the statistics line over the plot
}

void LatencyGraph::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const std::vector<PingSample>& samples = series_.samples();
    const QRect area = rect().adjusted(kLeftMargin, kTopMargin, -kRightMargin, -kBottomMargin);
    // When the window is smaller than the margins, nothing is drawn.
    if (area.width() <= 0 || area.height() <= 0) return;
    const std::vector<GraphColumn> columns = GraphColumns(samples, area.width());
    float highest = 0;
    for (const GraphColumn& column : columns)
        if (column.answered) highest = std::max(highest, column.max);
    const Plot plot(area, AxisTop(highest));

    painter.setPen(Qt::black);
    const QRect summary(kLeftMargin, 2, area.width() - 70, kTopMargin - 10);
    painter.drawText(summary, Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(series_.statistics().Summary(), Qt::ElideRight, summary.width()));
    const QRect legend(area.right() - 60, 2, 60, kTopMargin - 10);
    painter.drawText(legend, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("lost"));
    // The legend's one-pixel area shrinks the dashed line to a dot, leaving the triangle as the
    // sample mark.
    DrawLossMark(painter, QRect(legend.right() - 30, kTopMargin - 1, 1, 1), legend.right() - 30);
    DrawBands(painter, plot);
    DrawAxes(painter, plot, samples);
    painter.setRenderHint(QPainter::Antialiasing);
    // The clip reaches 8 pixels above the plot, so the loss triangles drawn above its top edge
    // stay visible.
    painter.setClipRect(area.adjusted(0, -8, 0, 0));
    // Points are shown only when samples average more than four pixels each: 100 samples in a
    // 500-pixel plot give 400, which is below 500, so points are drawn.
    DrawColumns(painter, plot, columns, int(samples.size()) * 4 < area.width());
}
