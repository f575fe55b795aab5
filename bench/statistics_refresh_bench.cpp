// The cost of one tick of the statistics refresh on the real window with
// 10 000 mappings, against a tick that rewrites all three cells of every row
// (the plain refresh), measured in the same run.
//
//   statistics_refresh_bench [mappings] [ticks]
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/statistics_refresh.h"
#include "relay/relay_columns.h"
#include "support/number_text.h"

#include <QApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median milliseconds of `ticks` runs of `tick`, each after `change`, with
// the window's pending paints handled between ticks as the event loop would.
double medianMs(int ticks, const std::function<void()>& change, const std::function<void()>& tick)
{
    std::vector<double> times;
    for (int n = 0; n < ticks; ++n) {
        change();
        // The clock starts after the change and is read before the events are processed, so
        // neither altering the records nor repainting counts towards the tick.
        const auto start = Clock::now();
        tick();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        QCoreApplication::processEvents();
    }
    std::sort(times.begin(), times.end());
    // This takes the middle of the sorted times: 15 ticks give index 7, the eighth smallest. An
    // even count gives the upper of the two middle values. It needs at least one tick.
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // The final 0 keeps a platform already set in the environment. This must come before
    // QApplication, which picks its platform plugin when constructed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const int mappings = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int ticks = argc > 2 ? std::atoi(argv[2]) : 15;

    MainWindow window;
    // Otherwise the window's own timer could fire while events are processed between the measured
    // ticks.
    window.refreshTimer().stop();
    MappingListWidget& list = window.mappingList();
    MappingTable table;
    // The table counts from 1 and the list's rows from 0, so record n belongs to row n - 1.
    for (int n = 1; n <= mappings; ++n) {
        MappingRecord record;
        record.remark = std::to_string(n);
        table.append(record);
        list.insertRow(record.remark);
    }
    window.show();
    QCoreApplication::processEvents();

    std::mt19937 random(7);
    auto changeSome = [&](int count) {
        // The count is captured by copy because the returned closure outlives this call's
        // parameter.
        return [&, count] {
            for (int n = 0; n < count; ++n) {
                MappingRecord& record = table.at(static_cast<std::int32_t>(random() % mappings) + 1);
                // Adding at least 1 makes each draw alter both byte counts, while the connection
                // count may draw its old value again.
                record.bytesFromClients += static_cast<std::int64_t>(1 + random() % 100000);
                record.bytesFromTargets += static_cast<std::int64_t>(1 + random() % 100000);
                record.currentConnections = static_cast<std::int32_t>(random() % 5);
            }
        };
    };
    const auto idle = changeSome(0);
    const auto busy = changeSome(mappings / 10);
    // Draws can repeat a row: with 10 000 mappings, 30 000 draws reach about 95% of the rows,
    // where 10 000 would reach only about 63%.
    const auto all = changeSome(mappings * 3);

    // The plain refresh: every cell of every row, every tick.
    auto plainTick = [&] {
        for (std::int32_t k = 1; k <= table.size(); ++k) {
            const MappingRecord& record = table.at(k);
            list.setCellText(k - 1, kColumnBytesFromClients, kbText(record.bytesFromClients));
            list.setCellText(k - 1, kColumnBytesFromTargets, kbText(record.bytesFromTargets));
            list.setCellText(k - 1, kColumnCurrentConnections, textFromInt(record.currentConnections));
        }
    };
    StatisticsRefresh refresh(table, list);
    auto ourTick = [&] { refresh.refreshStatistics(); };
    ourTick(); // the first tick writes everything

    const double plainIdle = medianMs(ticks, idle, plainTick);
    const double plainBusy = medianMs(ticks, busy, plainTick);
    const double plainAll = medianMs(ticks, all, plainTick);
    // The plain runs have changed records since the refresh last ran, so the first tick here may
    // have to catch up. The median keeps one such slow tick out of the result.
    const double oursIdle = medianMs(ticks, idle, ourTick);
    const double oursBusy = medianMs(ticks, busy, ourTick);
    const double oursAll = medianMs(ticks, all, ourTick);

    std::printf("statistics refresh, %d mappings, median of %d ticks (budget 20 ms)\n", mappings, ticks);
    std::printf("  %-34s %8s %18s\n", "case", "ms/tick", "ratio to plain");
    std::printf("  %-34s %8.2f %18s\n", "plain, nothing changed", plainIdle, "1.00");
    std::printf("  %-34s %8.2f %18s\n", "plain, 10% of rows changed", plainBusy, "1.00");
    std::printf("  %-34s %8.2f %18s\n", "plain, every row changed", plainAll, "1.00");
    // Each ratio divides by the plain figure for the same case, so 0.50 means half the plain time.
    std::printf("  %-34s %8.2f %18.2f\n", "ours, nothing changed", oursIdle, oursIdle / plainIdle);
    std::printf("  %-34s %8.2f %18.2f\n", "ours, 10% of rows changed", oursBusy, oursBusy / plainBusy);
    std::printf("  %-34s %8.2f %18.2f\n", "ours, every row changed", oursAll, oursAll / plainAll);
    return 0;
}
