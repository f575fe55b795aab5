#pragma once

#include "relay/mapping_connections.h"

#include <QAbstractTableModel>

#include <cstdint>
#include <vector>

// The rows of the connections list: the last answer of the loops, oldest
// connection first. Texts are made only for the rows the view paints, so
// ten thousand connections cost the window little more than ten.
class ConnectionsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Shows `connections` (oldest first). Answers true when the rows are
    // still the same connections, only their figures changed, so that the
    // view kept its selection; false when the rows were made anew.
    bool show(std::vector<ConnectionView> connections);
    const std::vector<ConnectionView>& connections() const { return m_connections; }
    // The row of the connection with this serial, or -1.
    int rowOf(std::uint64_t serial) const;

private:
    std::vector<ConnectionView> m_connections;
};
