#pragma once

#include "commands/command_context.h"
#include "commands/command_workers.h"
#include "relay/listener_control.h"
#include "store/config_file.h"
#include "store/profile_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

// The commands behind the editor's buttons, the list's popup menu and its
// double click.
//
// Add, Modify and "启动" run on a worker thread each, one per click. All that
// they change (file, table, list, servers) changes in one step on the event
// thread; the probe, which may block for the connect timeout, runs on the
// worker between that step and the one that sets the status and the port.
// Delete, select-to-edit and "停止" run on the event thread.
//
// Whichever listener command comes last for a mapping wins: a probe finishing
// after a later stop, start, modify or delete of its mapping changes nothing.
class MappingCommands {
public:
    explicit MappingCommands(CommandContext context);

    // "增加": validates the editor, refuses input equal to output, then saves
    // mapping number N = rows + 1 (count first), appends it and probes it
    // when the check box is ticked (StatusNotStarted otherwise).
    void addMapping();
    // "修改": validates, then rewrites the selected mapping's seven keys and
    // texts; its counters and tag stay. Unchecked: its listener stops.
    // Checked: a listener on another address or port than the new input
    // address and port stops first, then the probe. No selected row: nothing.
    void modifyMapping();
    // "删除": stops the selected mapping's listener, closes its connections,
    // removes it, rewrites every mapping into the file and selects the row
    // that moved into its place.
    void deleteMapping();
    // Double click and the popup's "修改": fills the editor from the selected
    // mapping. No selected row: nothing.
    void selectToEdit();
    // The popup's "启动" and "停止" for the selected mapping.
    void startMapping();
    void stopMapping();

    CommandWorkers& workers() { return m_workers; }

private:
    struct PendingProbe {
        ListenerProbe probe;
        std::uint64_t ticket = 0;
    };

    // Runs `step` on the event thread from a new worker, then the probe it
    // asks for on the worker.
    void onWorker(std::optional<PendingProbe> (MappingCommands::*step)());
    // The editor's settings, or the refusal of empty boxes shown.
    std::optional<MappingSettings> completeEditorSettings();
    std::optional<PendingProbe> addStep();
    std::optional<PendingProbe> modifyStep();
    PendingProbe prepareProbe(std::int32_t position);
    std::uint64_t nextTicket(const ServerComponent* server);
    void forgetTicket(const ServerComponent* server);
    void probeAndFinish(PendingProbe pending);
    void saveFile(const std::function<void(ProfileFile&)>& change) const;

    CommandContext m_context;
    // The latest listener command per server; event thread only.
    std::unordered_map<const ServerComponent*, std::uint64_t> m_tickets;
    std::uint64_t m_lastTicket = 0;
    // Last: destroyed first, once no worker can reach the rest.
    CommandWorkers m_workers;
};
