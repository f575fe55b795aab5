// What parsing PortMap.ini once buys: the program's start-up with a file of
// as many mappings as a load reads (10 000, 2 000 of them started
// automatically on free ports) until the window is shown, then one Delete and
// one Add on that list (the Add brings it back to the bound), each as a ratio
// to the same step on an empty file, measured in this one run. The commands
// save on their workers; beside the time until a command has changed the
// list, the longest time the window's thread went without handling a timer
// during it shows what the window felt.
//
// Run without arguments; it makes its own files in a temporary folder and
// shows the window on Qt's offscreen platform. Targets: load and show under
// 2 s, Add and Delete under 100 ms each.

#include "app/app_context.h"
#include "app/main_window.h"
#include "app/mapping_list_widget.h"
#include "app/program_relay.h"
#include "app/startup.h"
#include "app/window_command_set.h"
#include "net/socket_limits.h"
#include "net/socket_loops.h"
#include "store/config_file.h"
#include "support/number_text.h"
#include "testing/loopback_address.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMappings = kMaxMappingCount;
constexpr int kAutoStarted = 2000;
constexpr int kRounds = 3;
constexpr double kLoadTargetMs = 2000;
constexpr double kCommandTargetMs = 100;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Distinct ports nobody listens on, out of the kernel's range for outgoing
// connections.
std::vector<int> freePorts(int count)
{
    std::set<int> ports;
    for (int attempt = 0; attempt < 100 * count && static_cast<int>(ports.size()) < count; ++attempt) {
        if (const std::uint16_t port = unusedLoopbackPort())
            ports.insert(port);
    }
    if (static_cast<int>(ports.size()) < count) {
        std::fprintf(stderr, "load_bench: cannot find %d free ports\n", count);
        std::exit(1);
    }
    return { ports.begin(), ports.end() };
}

void writeProfile(const std::string& path, int mappings, const std::vector<int>& autoPorts)
{
    std::string text = gbk("[映射数量]\r\n映射总数=") + textFromInt(mappings) + "\r\n" + gbk("[映射列表]\r\n");
    const GbkText keys[] = { gbk("输入地址"), gbk("输入端口"), gbk("输出地址"), gbk("输出端口"), gbk("映射备注"),
        gbk("同IP限制"), gbk("自动启动") };
    // Every fifth mapping starts automatically, each on a port of its own.
    const int every = autoPorts.empty() ? 0 : mappings / static_cast<int>(autoPorts.size());
    size_t nextAuto = 0;
    for (int n = 1; n <= mappings; ++n) {
        const bool automatic = every > 0 && n % every == 0 && nextAuto < autoPorts.size();
        const GbkText number = textFromInt(n);
        const GbkText values[] = { "127.0.0.1", textFromInt(automatic ? autoPorts[nextAuto++] : 1), "127.0.0.1", "9",
            gbk("映射") + number, "", automatic ? gbk("真") : gbk("假") };
        for (size_t k = 0; k < std::size(keys); ++k)
            text += keys[k] + number + "=" + values[k] + "\r\n";
    }
    std::ofstream(path, std::ios::binary) << text;
}

struct Figures {
    int listening = 0; // rows showing StatusMapped after the load
    double loadAndShow = 0;
    double add = 0;
    double addStall = 0;
    double remove = 0;
    double removeStall = 0;
};

// Runs the window's events until `done`; answers the longest time in between
// that a 1 ms timer went unserved, in milliseconds.
double runUntil(const std::function<bool()>& done)
{
    auto last = Clock::now();
    double longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
        longest = std::max(longest, millisecondsSince(last));
        last = Clock::now();
    });
    beat.start(1);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return std::max(longest, millisecondsSince(last));
}

// One start-up on `path`, then one Add and one Delete on what it loaded.
Figures measure(const std::string& path)
{
    Figures figures;
    const auto start = Clock::now();
    AppContext context = initGlobals();
    {
        // Wired as the program wires it.
        ProgramRelay relay(context, defaultRelayThreads());
        MainWindow window;
        relay.attach(window);
        onMainWindowCreated(context, window, path);
        WindowCommandSet commands(context, window, relay.connectionCloser(), relay.changeNotice());
        window.setCommands(relay.withRefresh(commands.windowCommands()));
        window.centreOnScreen();
        window.show();
        QCoreApplication::processEvents(); // the first layout and paint
        figures.loadAndShow = millisecondsSince(start);

        MappingListWidget& list = window.mappingList();
        for (std::int32_t row = 0; row < list.rowCount(); ++row)
            figures.listening += list.getRowStatus(row) == StatusMapped ? 1 : 0;
        const std::int32_t rows = list.rowCount();
        const auto idle = [&] { return commands.commands().workers().running() == 0; };
        list.selectRow(rows / 2); // none in the empty file: the file is rewritten all the same
        const auto deleting = Clock::now();
        commands.commands().deleteMapping();
        figures.removeStall = runUntil(idle);
        figures.remove = millisecondsSince(deleting);
        if (list.rowCount() != std::max(rows - 1, 0)) {
            std::fprintf(stderr, "load_bench: the Delete did not delete a row\n");
            std::exit(1);
        }

        window.inputPortEdit().setText("1");
        window.outputAddressEdit().setText("127.0.0.1");
        window.outputPortEdit().setText("9");
        window.remarkEdit().setText("bench");
        window.autoStartBox().setChecked(false);
        const auto adding = Clock::now();
        commands.commands().addMapping();
        figures.addStall = runUntil(idle);
        figures.add = millisecondsSince(adding);
        if (list.rowCount() != std::max(rows, 1)) {
            std::fprintf(stderr, "load_bench: the Add did not add a row\n");
            std::exit(1);
        }
        window.close();
        commands.finish();
    }
    releaseGlobals(context);
    return figures;
}

Figures medianOf(const std::string& path, const std::function<void()>& prepare)
{
    std::vector<double> load, add, addStall, remove, removeStall;
    int listening = 0;
    for (int round = 0; round < kRounds; ++round) {
        prepare();
        const Figures f = measure(path);
        listening = std::min(round == 0 ? f.listening : listening, f.listening);
        load.push_back(f.loadAndShow);
        add.push_back(f.add);
        addStall.push_back(f.addStall);
        remove.push_back(f.remove);
        removeStall.push_back(f.removeStall);
    }
    return { listening, median(load), median(add), median(addStall), median(remove), median(removeStall) };
}

void report(const char* what, double measured, double baseline, double target)
{
    std::printf("%-36s %9.1f ms   baseline %7.1f ms   ratio %7.1f   target < %.0f ms: %s\n", what, measured, baseline,
        measured / std::max(baseline, 0.001), target, measured < target ? "met" : "MISSED");
}

} // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char name[] = "load_bench";
    int argc = 1;
    char* argv[] = { name, nullptr };
    QApplication application(argc, argv);
    raiseOpenFileLimit();

    std::string pattern = (std::filesystem::temp_directory_path() / "load-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path folder = pattern;
    const std::string path = (folder / "PortMap.ini").string();

    const Figures empty = medianOf(path, [&] { writeProfile(path, 0, {}); });
    const Figures full = medianOf(path, [&] { writeProfile(path, kMappings, freePorts(kAutoStarted)); });
    std::filesystem::remove_all(folder);

    std::printf("PortMap.ini of %d mappings, %d started automatically on free ports (%d listening after the "
                "load); median of %d rounds;\nbaseline: the same steps on an empty file, in this run.\n",
        kMappings, kAutoStarted, full.listening, kRounds);
    report("load and show the window", full.loadAndShow, empty.loadAndShow, kLoadTargetMs);
    report("one Delete (file rewritten)", full.remove, empty.remove, kCommandTargetMs);
    report("  the window's longest wait in it", full.removeStall, empty.removeStall, kCommandTargetMs);
    report("one Add, back to the bound", full.add, empty.add, kCommandTargetMs);
    report("  the window's longest wait in it", full.addStall, empty.addStall, kCommandTargetMs);
    return 0;
}
