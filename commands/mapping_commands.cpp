#include "commands/mapping_commands.h"

#include "commands/config_file_messages.h"
#include "commands/editor_input.h"
#include "commands/mapping_rows.h"
#include "net/server_component.h"

MappingCommands::MappingCommands(CommandContext context)
    : m_context(std::move(context))
    , m_workers(m_context.threads, m_context.eventThread)
{
}

// Replaces the server's earlier ticket, so a probe still running with the old number is outdated
// from here on. One counter serves all servers, so a new server at a reused address does not match
// an old probe.
std::uint64_t MappingCommands::nextTicket(const ServerComponent* server)
{
    return m_tickets[server] = ++m_lastTicket;
}

// With no entry left, probeAndFinish drops the result of a probe that outlives its mapping.
void MappingCommands::forgetTicket(const ServerComponent* server)
{
    m_tickets.erase(server);
}

// Must run on the event thread: it reads the table and takes the ticket with no other command in
// between.
MappingCommands::PendingProbe MappingCommands::prepareProbe(std::int32_t position)
{
    PendingProbe pending;
    pending.probe = beginProbe(m_context.table, position);
    pending.ticket = nextTicket(pending.probe.server);
    return pending;
}

// Runs on a worker, which alone is blocked by the probe. The ticket is compared inside the step,
// on the thread where commands change it, so it cannot go stale between check and finish. If start
// took ticket 7 and a stop then took 8, the probe holding 7 changes nothing.
void MappingCommands::probeAndFinish(PendingProbe pending)
{
    runProbe(pending.probe);
    m_workers.step([&] {
        const auto latest = m_tickets.find(pending.probe.server);
        if (latest != m_tickets.end() && latest->second == pending.ticket)
            finishProbe(m_context.table, m_context.list, pending.probe);
    });
}

void MappingCommands::startSaving(PrepareSaving prepare)
{
    // Taken at the click on the event thread, so the clicks fix the order of the saves, whichever
    // worker gets going first.
    const std::uint64_t turn = m_workers.takeTurn();
    if (!m_workers.start([this, turn, prepare = std::move(prepare)] { runSaving(turn, prepare); }))
        m_workers.endTurn(turn);
}

void MappingCommands::runSaving(std::uint64_t turn, const PrepareSaving& prepare)
{
    // However this ends (refused, failed, cut short at exit), the next
    // command gets its turn.
    struct TurnEnd {
        CommandWorkers& workers;
        std::uint64_t turn;
        ~TurnEnd() { workers.endTurn(turn); }
    } turnEnd { m_workers, turn };

    if (!m_workers.waitForTurn(turn))
        return;
    std::optional<SavingStep> saving;
    // Either the workers were closed and prepare never ran, or prepare refused the command; in
    // both cases the file stays untouched.
    if (!m_workers.step([&] { saving = prepare(); }) || !saving)
        return;
    // The slow part, fsyncs and all, blocks only this worker.
    const ConfigUpdate update = updateConfigFile(m_context.configFilePath, saving->change);
    std::optional<PendingProbe> pending;
    // Once closed this step is refused: `pending` stays empty and no probe follows, although the
    // file may have been saved.
    m_workers.step([&] {
        if (update.ok())
            pending = saving->apply();
        else
            showSaveFailure(update);
    });
    // Ended before the probe, so a slow probe does not delay the next save. The guard ends the
    // turn again on return, which finds nothing to remove.
    m_workers.endTurn(turn);
    if (pending)
        probeAndFinish(std::move(*pending));
}

std::optional<MappingSettings> MappingCommands::completeSettings(const MappingSettings& typed)
{
    MappingSettings settings = storedSettings(typed);
    if (isComplete(settings))
        return settings;
    m_context.messages.showMessage(incompleteInputMessage());
    return std::nullopt;
}

// True means the refusal has been shown and the caller has to stop without saving.
bool MappingCommands::refuseKeptFile() const
{
    if (!m_context.configFileState.kept())
        return false;
    m_context.messages.showMessage(keptFileRefusalMessage(m_context.configFileState.keptBecause));
    return true;
}

void MappingCommands::showSaveFailure(const ConfigUpdate& update) const
{
    if (update.readError != 0)
        m_context.messages.showMessage(saveFailedMessage(update.readError, FileAccess::Read, m_context.configFilePath));
    else
        m_context.messages.showMessage(
            saveFailedMessage(update.writeError, FileAccess::Write, m_context.configFilePath));
}

void MappingCommands::addMapping()
{
    // What the editor shows at the click, however long earlier saves take.
    startSaving([this, typed = m_context.editor.read()] { return prepareAdd(typed); });
}

// Changes nothing itself and shows at most one message, as the first failing check returns. What
// it answers runs later, after this call has ended, so both lambdas hold copies of the number and
// the settings.
std::optional<MappingCommands::SavingStep> MappingCommands::prepareAdd(const MappingSettings& typed)
{
    const std::optional<MappingSettings> read = completeSettings(typed);
    if (!read)
        return std::nullopt;
    const MappingSettings& settings = *read;
    if (inputEqualsOutput(settings)) {
        m_context.messages.showMessage(sameInputAndOutputMessage());
        return std::nullopt;
    }
    if (refuseKeptFile())
        return std::nullopt;
    // A mapping past the bound would be saved but never loaded again, and
    // the next Add would write over it.
    if (m_context.table.size() >= kMaxMappingCount) {
        m_context.messages.showMessage(mappingBoundMessage());
        return std::nullopt;
    }
    // Taken inside the turn: two quick Adds get N and N + 1.
    const std::int32_t number = m_context.list.rowCount() + 1;
    SavingStep saving;
    // Runs on the worker, so it must not touch the table or the list.
    saving.change = [number, settings](ProfileFile& file) {
        writeMappingCount(file, number);
        writeMappingKeys(file, number, settings);
    };
    // The number still fits here: the turn keeps other saving commands from adding or removing
    // rows during the save.
    saving.apply = [this, number, settings]() -> std::optional<PendingProbe> {
        const std::int32_t position
            = appendMapping(m_context.table, m_context.list, m_context.templateServer, settings, number);
        if (m_context.table.at(position).startsAutomatically())
            return prepareProbe(position);
        m_context.list.setRowStatus(position - 1, StatusNotStarted);
        return std::nullopt;
    };
    return saving;
}

void MappingCommands::modifyMapping()
{
    // The editor and the mapping as they are at the click.
    const std::optional<std::int32_t> position = selectedPosition(m_context.list, m_context.table);
    // The server identifies the mapping, as its position may change before the turn comes: if an
    // earlier Delete removes mapping 2, mapping 3 becomes 2.
    ServerComponent* target = position ? m_context.table.at(*position).server : nullptr;
    startSaving([this, typed = m_context.editor.read(), target] { return prepareModify(typed, target); });
}

std::optional<MappingCommands::SavingStep> MappingCommands::prepareModify(
    const MappingSettings& typed, const ServerComponent* target)
{
    const std::optional<MappingSettings> read = completeSettings(typed);
    if (!read)
        return std::nullopt;
    const MappingSettings& settings = *read;
    // Looked up afresh inside the turn; a mapping deleted meanwhile ends the command without a
    // message.
    const std::optional<std::int32_t> position = positionOfServer(m_context.table, target);
    if (!position || refuseKeptFile())
        return std::nullopt;
    SavingStep saving;
    saving.change = [number = *position, settings](ProfileFile& file) { writeMappingKeys(file, number, settings); };
    saving.apply = [this, position = *position, server = m_context.table.at(*position).server, settings] {
        return applyModify(position, server, settings);
    };
    return saving;
}

std::optional<MappingCommands::PendingProbe> MappingCommands::applyModify(
    std::int32_t position, const ServerComponent* modified, const MappingSettings& settings)
{
    // Within the turn no other command moves the rows; this only guards it.
    if (position > m_context.table.size() || m_context.table.at(position).server != modified)
        return std::nullopt;
    const std::int32_t row = position - 1;
    MappingRecord& record = m_context.table.at(position);
    // A listener binds the input address as it was when it started.
    const bool addressChanged = record.inputAddress != settings.inputAddress;
    record.setSettings(settings);
    showSettings(m_context.list, row, record);
    if (m_context.mappingChanged)
        m_context.mappingChanged(position);

    ServerComponent* server = record.server;
    if (!record.startsAutomatically()) {
        nextTicket(server);
        stopListener(m_context.table, m_context.list, position);
        m_context.list.setRowStatus(row, StatusNotStarted);
        return std::nullopt;
    }
    // A listener on the old address or port would go on serving it under the
    // new settings, and the probe would find it and keep it; the probe then
    // starts from a stopped mapping.
    if (server && server->listening() && (addressChanged || server->port() != inputPortNumber(record.inputPort))) {
        server->setPort(0);
        m_context.list.setRowStatus(row, StatusNotStarted);
    }
    return prepareProbe(position);
}

void MappingCommands::deleteMapping()
{
    // The mapping selected now, not whichever is selected once the command
    // has waited for its turn.
    const std::optional<std::int32_t> position = selectedPosition(m_context.list, m_context.table);
    ServerComponent* target = position ? m_context.table.at(*position).server : nullptr;
    // Keeps two cases apart: nothing was selected, which still rewrites the file, and the selected
    // mapping is already gone, which ends the command.
    const bool anySelected = position.has_value();
    startSaving([this, target, anySelected] { return prepareDelete(target, anySelected); });
}

std::optional<MappingCommands::SavingStep> MappingCommands::prepareDelete(ServerComponent* target, bool anySelected)
{
    std::optional<std::int32_t> position;
    if (anySelected) {
        position = positionOfServer(m_context.table, target);
        if (!position)
            return std::nullopt; // deleted by an earlier command meanwhile
    }
    if (refuseKeptFile())
        return std::nullopt;
    // Also without a selection: the file is rewritten from the table as it is.
    std::vector<MappingSettings> remaining;
    remaining.reserve(static_cast<std::size_t>(m_context.table.size()));
    // An empty `position` equals no k, so without a selection all mappings stay. With three
    // mappings and position 2, the first and third are kept.
    for (std::int32_t k = 1; k <= m_context.table.size(); ++k)
        if (k != position)
            remaining.push_back(m_context.table.at(k).settings());
    SavingStep saving;
    saving.change = [remaining = std::move(remaining)](ProfileFile& file) { rewriteAllMappings(file, remaining); };
    saving.apply = [this, target, anySelected]() -> std::optional<PendingProbe> {
        applyDelete(target, anySelected);
        return std::nullopt;
    };
    return saving;
}

void MappingCommands::applyDelete(ServerComponent* target, bool anySelected)
{
    std::int32_t row = -1;
    // The pointer is looked up before it is used, so a server no longer in the table is not
    // dereferenced.
    if (const std::optional<std::int32_t> position = positionOfServer(m_context.table, target);
        anySelected && position) {
        row = *position - 1;
        forgetTicket(target);
        // The listener first: setPort(0) returns once no loop accepts from
        // it, and a connection one loop accepted and handed to another before
        // then was posted to that loop before the closing below is, so the
        // closing finds it and ends it too (socket_listen.cpp, the hand-off).
        target->setPort(0);
        if (m_context.closeMappingConnections)
            m_context.closeMappingConnections(*position);
        m_context.table.removeAt(*position);
        m_context.list.deleteRow(row);
    }
    // The row deleted now holds the mapping that followed it: after deleting row 1 of rows 0 to 2,
    // the former row 2 is selected. Without a deletion the row is -1.
    m_context.list.selectRow(row);
}

void MappingCommands::selectToEdit()
{
    if (const std::optional<std::int32_t> position = selectedPosition(m_context.list, m_context.table))
        m_context.editor.fill(m_context.table.at(*position).settings());
}

void MappingCommands::startMapping()
{
    const std::optional<std::int32_t> position = selectedPosition(m_context.list, m_context.table);
    if (!position)
        return;
    // Prepared at the click, before the worker exists, so this start outdates earlier probes of
    // the mapping at once.
    PendingProbe pending = prepareProbe(*position);
    m_workers.start([this, pending = std::move(pending)] { probeAndFinish(pending); });
}

void MappingCommands::stopMapping()
{
    const std::optional<std::int32_t> position = selectedPosition(m_context.list, m_context.table);
    if (!position)
        return;
    // Taken although no probe follows: a start still probing then finds a newer ticket and cannot
    // undo the stop.
    nextTicket(m_context.table.at(*position).server);
    stopListener(m_context.table, m_context.list, *position);
}
