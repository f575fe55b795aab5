/*
 * Picks the tooltip for a list cell from the failure recorded for its mapping. The failed-connects
 * column asks the relay loops, the remark column reads the mapping's record, and the functions of
 * failure_words make the text.
 */
#include "app/failure_tips.h"

#include "app/failure_words.h"
#include "relay/relay_loops.h"

// Only references are kept, so all three objects must outlive this one.
FailureTips::FailureTips(const MappingTable& table, const MappingList& list, const RelayLoops& loops)
    : m_table(table)
    , m_list(list)
    , m_loops(loops)
{
}

QString FailureTips::tipFor(int row, int column) const
{
    // Rows count from 0, table positions from 1: row 0 is position 1, and row -1 gives 0, which is
    // refused below.
    const std::int32_t position = row + 1;
    if (position < 1 || position > m_table.size())
        return {};
    if (column == kColumnFailedConnects) {
        const auto last = m_loops.lastConnectFailure(position);
        return last ? connectFailureTip(*last) : QString();
    }
    if (column != kColumnRemark || m_list.getRowStatus(row) != StatusPortConflict)
        return {};
    const MappingRecord& record = m_table.at(position);
    const ListenFailure& failure = record.listenFailure;
    if (failure.problem == ListenProblem::none)
        return {};
    // Looked up now, as the user looks: the program that holds the port.
    std::optional<PortOwner> owner;
    if (failure.problem == ListenProblem::portTaken)
        owner = portOwner(failure.address, static_cast<std::uint16_t>(failure.port));
    return listenFailureTip(failure, record.inputAddress, record.inputPort, owner, unprivilegedPortStart());
}
