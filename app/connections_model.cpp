#include "app/connections_model.h"

#include "app/connection_words.h"
#include "app/failure_words.h"
#include "app/gui_text.h"
#include "app/statistics_refresh.h"

#include <algorithm>

int ConnectionsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_connections.size());
}

int ConnectionsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kConnectionColumnCount;
}

QVariant ConnectionsModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount())
        return {};
    const ConnectionView& connection = m_connections[static_cast<std::size_t>(index.row())];
    switch (index.column()) {
    case kConnectionClient:
        return toQString(connection.client);
    case kConnectionTarget:
        return toQString(connection.target);
    case kConnectionFamily:
        return addressFamilyWords(connection.target);
    case kConnectionSince:
        return localTimeText(connection.since);
    case kConnectionFromClient:
        return toQString(kbText(connection.bytesFromClient));
    case kConnectionFromTarget:
        return toQString(kbText(connection.bytesFromTarget));
    case kConnectionStage:
        return connectionStageWords(connection.stage);
    default:
        return {};
    }
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    return connectionColumnHead(section);
}

bool ConnectionsModel::show(std::vector<ConnectionView> connections)
{
    const bool sameRows = std::equal(m_connections.begin(), m_connections.end(), connections.begin(), connections.end(),
        [](const ConnectionView& a, const ConnectionView& b) { return a.id == b.id; });
    if (sameRows) {
        m_connections = std::move(connections);
        if (!m_connections.empty())
            emit dataChanged(index(0, 0), index(rowCount() - 1, kConnectionColumnCount - 1), { Qt::DisplayRole });
        return true;
    }
    beginResetModel();
    m_connections = std::move(connections);
    endResetModel();
    return false;
}

int ConnectionsModel::rowOf(std::uint64_t serial) const
{
    const auto found = std::lower_bound(m_connections.begin(), m_connections.end(), serial,
        [](const ConnectionView& connection, std::uint64_t wanted) { return connection.id.serial < wanted; });
    if (found == m_connections.end() || found->id.serial != serial)
        return -1;
    return static_cast<int>(found - m_connections.begin());
}
