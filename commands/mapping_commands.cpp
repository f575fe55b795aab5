#include "commands/mapping_commands.h"

#include "commands/editor_input.h"
#include "commands/mapping_rows.h"
#include "net/server_component.h"
#include "store/config_file.h"
#include "store/profile_file.h"

MappingCommands::MappingCommands(CommandContext context)
    : m_context(std::move(context))
    , m_workers(m_context.threads, m_context.eventThread)
{
}

void MappingCommands::saveFile(const std::function<void(ProfileFile&)>& change) const
{
    // Loaded, changed in memory and replaced in one atomic save per command.
    // A save that fails goes unnoticed: the table and the list still change.
    ProfileFile file = ProfileFile::load(m_context.configFilePath);
    change(file);
    (void)file.save(m_context.configFilePath);
}

std::uint64_t MappingCommands::nextTicket(const ServerComponent* server)
{
    return m_tickets[server] = ++m_lastTicket;
}

void MappingCommands::forgetTicket(const ServerComponent* server)
{
    m_tickets.erase(server);
}

MappingCommands::PendingProbe MappingCommands::prepareProbe(std::int32_t position)
{
    PendingProbe pending;
    pending.probe = beginProbe(m_context.table, position);
    pending.ticket = nextTicket(pending.probe.server);
    return pending;
}

void MappingCommands::probeAndFinish(PendingProbe pending)
{
    runProbe(pending.probe);
    m_workers.step([&] {
        const auto latest = m_tickets.find(pending.probe.server);
        if (latest != m_tickets.end() && latest->second == pending.ticket)
            finishProbe(m_context.table, m_context.list, pending.probe);
    });
}

void MappingCommands::onWorker(std::optional<PendingProbe> (MappingCommands::*step)())
{
    m_workers.start([this, step] {
        std::optional<PendingProbe> pending;
        if (m_workers.step([&] { pending = (this->*step)(); }) && pending)
            probeAndFinish(std::move(*pending));
    });
}

std::optional<MappingSettings> MappingCommands::completeEditorSettings()
{
    MappingSettings settings = settingsFromEditor(m_context.editor.read());
    if (isComplete(settings))
        return settings;
    m_context.messages.showMessage(incompleteInputMessage());
    return std::nullopt;
}

void MappingCommands::addMapping()
{
    onWorker(&MappingCommands::addStep);
}

std::optional<MappingCommands::PendingProbe> MappingCommands::addStep()
{
    const std::optional<MappingSettings> read = completeEditorSettings();
    if (!read)
        return std::nullopt;
    const MappingSettings& settings = *read;
    if (inputEqualsOutput(settings)) {
        m_context.messages.showMessage(sameInputAndOutputMessage());
        return std::nullopt;
    }
    // Taken inside the step: two quick Adds get N and N + 1.
    const std::int32_t number = m_context.list.rowCount() + 1;
    saveFile([&](ProfileFile& file) {
        writeMappingCount(file, number);
        writeMappingKeys(file, number, settings);
    });
    const std::int32_t position
        = appendMapping(m_context.table, m_context.list, m_context.templateServer, settings, number);
    if (m_context.table.at(position).startsAutomatically())
        return prepareProbe(position);
    m_context.list.setRowStatus(position - 1, StatusNotStarted);
    return std::nullopt;
}

void MappingCommands::modifyMapping()
{
    onWorker(&MappingCommands::modifyStep);
}

std::optional<MappingCommands::PendingProbe> MappingCommands::modifyStep()
{
    const std::optional<MappingSettings> read = completeEditorSettings();
    if (!read)
        return std::nullopt;
    const MappingSettings& settings = *read;
    const std::int32_t row = m_context.list.selectedRow();
    const std::int32_t position = row + 1;
    if (row < 0 || position > m_context.table.size())
        return std::nullopt;
    saveFile([&](ProfileFile& file) { writeMappingKeys(file, position, settings); });
    MappingRecord& record = m_context.table.at(position);
    // A listener binds the input address as it was when it started.
    const bool addressChanged = record.inputAddress != settings.inputAddress;
    applySettings(record, settings);
    showSettings(m_context.list, row, record);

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
    MappingTable& table = m_context.table;
    MappingList& list = m_context.list;
    const std::int32_t row = list.selectedRow();
    const std::int32_t position = row + 1;
    if (row >= 0 && position <= table.size()) {
        if (ServerComponent* server = table.at(position).server) {
            forgetTicket(server);
            server->setPort(0);
        }
        if (m_context.closeMappingConnections)
            m_context.closeMappingConnections(position);
        table.removeAt(position);
        list.deleteRow(row);
    }
    // Also without a selection: the file is rewritten from the table as it is.
    saveFile([&](ProfileFile& file) { rewriteAllMappings(file, table); });
    list.selectRow(row);
}

void MappingCommands::selectToEdit()
{
    const std::int32_t row = m_context.list.selectedRow();
    if (row < 0 || row + 1 > m_context.table.size())
        return;
    m_context.editor.fill(editorTextsOf(settingsOf(m_context.table.at(row + 1))));
}

void MappingCommands::startMapping()
{
    const std::int32_t row = m_context.list.selectedRow();
    if (row < 0 || row + 1 > m_context.table.size())
        return;
    PendingProbe pending = prepareProbe(row + 1);
    m_workers.start([this, pending = std::move(pending)] { probeAndFinish(pending); });
}

void MappingCommands::stopMapping()
{
    const std::int32_t row = m_context.list.selectedRow();
    if (row < 0 || row + 1 > m_context.table.size())
        return;
    nextTicket(m_context.table.at(row + 1).server);
    stopListener(m_context.table, m_context.list, row + 1);
}
