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
// Add, Modify and Delete save the file, each on a worker thread of its own
// and in turns (CommandWorkers). The click takes what the editor shows and
// which mapping is selected; once the command has its turn, on the event
// thread, it checks them against the table and decides what to write; the worker loads the file
// as it is now, changes it and replaces it, fsyncs and all; back on the event
// thread the table and the list change, only once the save has succeeded. A
// save that fails changes nothing but the message it shows. A probe, which
// may block for the connect timeout, runs on the worker after that, between
// the step that begins it and the one that sets the status and the port.
// "启动" probes on a worker too; select-to-edit and "停止" run on the event
// thread.
//
// Whichever listener command comes last for a mapping wins: a probe finishing
// after a later stop, start, modify or delete of its mapping changes nothing.
class MappingCommands {
public:
    explicit MappingCommands(CommandContext context);

    // "增加": validates the editor, refuses input equal to output and a table
    // already holding kMaxMappingCount mappings, then saves mapping number
    // N = rows + 1 (count first), appends it and probes it when the check box
    // is ticked (StatusNotStarted otherwise).
    void addMapping();
    // "修改": validates, then rewrites the selected mapping's seven keys and
    // texts (the mapping selected at the click, wherever it stands once the
    // command has its turn); its counters and tag stay. Unchecked: its
    // listener stops. Checked: a listener on another address or port than
    // the new input address and port stops first, then the probe. No
    // selected row: nothing.
    void modifyMapping();
    // "删除": rewrites every mapping but the selected one into the file, then
    // stops its listener, closes its connections, removes it and selects the
    // row that moved into its place. The mapping is the one selected at the
    // click, wherever it stands once the command has its turn.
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

    // What a saving command does once it has its turn: what to write into
    // the file, on the worker, then what to change once that is saved, on
    // the event thread.
    struct SavingStep {
        std::function<void(ProfileFile&)> change;
        std::function<std::optional<PendingProbe>()> apply;
    };
    // On the event thread: the command's step, or nothing when it is refused
    // (its message shown) or has nothing to do.
    using PrepareSaving = std::function<std::optional<SavingStep>()>;

    void startSaving(PrepareSaving prepare);
    void runSaving(std::uint64_t turn, const PrepareSaving& prepare);
    std::optional<SavingStep> prepareAdd(const MappingSettings& typed);
    std::optional<SavingStep> prepareModify(const MappingSettings& typed, const ServerComponent* target);
    std::optional<SavingStep> prepareDelete(ServerComponent* target, bool anySelected);
    std::optional<PendingProbe> applyModify(
        std::int32_t position, const ServerComponent* server, const MappingSettings& settings);
    void applyDelete(ServerComponent* target, bool anySelected);

    // The settings to store from what the editor held, or the refusal of
    // empty boxes shown.
    std::optional<MappingSettings> completeSettings(const MappingSettings& typed);
    // True, with the message shown, when the file is kept as it is this run.
    bool refuseKeptFile() const;
    void showSaveFailure(const ConfigUpdate& update) const;

    PendingProbe prepareProbe(std::int32_t position);
    std::uint64_t nextTicket(const ServerComponent* server);
    void forgetTicket(const ServerComponent* server);
    void probeAndFinish(PendingProbe pending);

    CommandContext m_context;
    // The latest listener command per server; event thread only.
    std::unordered_map<const ServerComponent*, std::uint64_t> m_tickets;
    std::uint64_t m_lastTicket = 0;
    // Last: destroyed first, once no worker can reach the rest.
    CommandWorkers m_workers;
};
