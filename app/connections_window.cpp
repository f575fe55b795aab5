#include "app/connections_window.h"

#include "app/connection_words.h"
#include "app/connections_model.h"
#include "app/gui_text.h"
#include "relay/relay_loops.h"
#include "store/mapping_table.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>

#include <set>

namespace {

constexpr int kColumnWidths[kConnectionColumnCount] = { 170, 170, 64, 150, 80, 80, 120 };

} // namespace

ConnectionsWindow::ConnectionsWindow(const MappingTable& table, const RelayLoops& loops,
    MappingConnections& connections, const ServerComponent& front, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_table(table)
    , m_loops(loops)
    , m_connections(connections)
    , m_front(&front)
{
    setObjectName(uiText("连接窗口"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(860, 400);

    m_model = new ConnectionsModel(this);
    m_view = new QTableView(this);
    m_view->setObjectName(uiText("连接列表"));
    m_view->setModel(m_model);
    m_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setWordWrap(false);
    m_view->setShowGrid(false);
    m_view->verticalHeader()->hide();
    // Rows of one height and columns of fixed widths: nothing is measured
    // over every row, however many there are.
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(m_view->fontMetrics().height() + 6);
    m_view->horizontalHeader()->setSectionsClickable(false);
    m_view->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int column = 0; column < kConnectionColumnCount; ++column)
        m_view->setColumnWidth(column, kColumnWidths[column]);
    m_view->horizontalHeader()->setStretchLastSection(true);
    // The selection stays visible when the window is not the active one.
    QPalette colours = m_view->palette();
    colours.setColor(QPalette::Inactive, QPalette::Highlight, colours.color(QPalette::Active, QPalette::Highlight));
    colours.setColor(
        QPalette::Inactive, QPalette::HighlightedText, colours.color(QPalette::Active, QPalette::HighlightedText));
    m_view->setPalette(colours);

    m_status = new QLabel(this);
    m_status->setObjectName(uiText("标签连接状态"));
    m_status->setTextFormat(Qt::PlainText);
    m_disconnect = new QPushButton(uiText("断开"), this);
    m_disconnect->setObjectName(uiText("按钮断开"));
    m_disconnect->setAutoDefault(true);
    m_disconnect->setEnabled(false);
    connect(m_disconnect, &QPushButton::clicked, this, &ConnectionsWindow::disconnectSelected);
    connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
        [this] { m_disconnect->setEnabled(m_view->selectionModel()->hasSelection()); });

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_status, 1);
    bottom->addWidget(m_disconnect);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 1);
    layout->addLayout(bottom);

    // Esc closes it, as it closes the main window.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &QWidget::close);

    m_timer.setObjectName(uiText("时钟连接刷新"));
    m_timer.setInterval(kRefreshIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionsWindow::refresh);
    m_timer.start();
    refresh();
}

ConnectionsWindow::~ConnectionsWindow() = default;

std::int32_t ConnectionsWindow::mappingPosition() const
{
    // By its server, which the mapping keeps through every Modify and no
    // other mapping ever has; its position moves with every Delete above it.
    for (std::int32_t position = 1; position <= m_table.size(); ++position)
        if (m_table.at(position).server == m_front)
            return position;
    return 0;
}

void ConnectionsWindow::refresh()
{
    const std::int32_t position = mappingPosition();
    if (position == 0) {
        // Its mapping was deleted.
        m_timer.stop();
        close();
        return;
    }
    setWindowTitle(connectionsWindowTitle(m_table.at(position)));
    m_lastFailure = m_loops.lastConnectFailure(position);
    if (m_waiting) {
        m_askAgain = true;
        return;
    }
    m_waiting = true;
    m_connections.collect(*m_front, [self = QPointer<ConnectionsWindow>(this)](std::vector<ConnectionView> answer) {
        if (self)
            self->showAnswer(std::move(answer));
    });
}

void ConnectionsWindow::showAnswer(std::vector<ConnectionView> connections)
{
    m_waiting = false;
    // The selection and the current row are the connections', kept across
    // the refresh wherever their rows move to.
    std::set<std::uint64_t> selected;
    for (const QModelIndex& row : m_view->selectionModel()->selectedRows())
        selected.insert(m_model->connections()[static_cast<std::size_t>(row.row())].id.serial);
    const QModelIndex current = m_view->currentIndex();
    const std::uint64_t currentSerial
        = current.isValid() ? m_model->connections()[static_cast<std::size_t>(current.row())].id.serial : 0;
    const int scrolled = m_view->verticalScrollBar()->value();

    if (!m_model->show(std::move(connections))) {
        QItemSelection selection;
        int first = -1;
        int last = -1;
        auto flush = [&] {
            if (first >= 0)
                selection.select(m_model->index(first, 0), m_model->index(last, kConnectionColumnCount - 1));
        };
        for (const std::uint64_t serial : selected) {
            const int row = m_model->rowOf(serial);
            if (row < 0)
                continue;
            if (row != last + 1 || first < 0) {
                flush();
                first = row;
            }
            last = row;
        }
        flush();
        m_view->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        if (const int row = currentSerial != 0 ? m_model->rowOf(currentSerial) : -1; row >= 0)
            m_view->selectionModel()->setCurrentIndex(
                m_model->index(row, current.column()), QItemSelectionModel::NoUpdate);
        m_view->verticalScrollBar()->setValue(scrolled);
    }
    // A reset drops the selection without a word: the button follows it here.
    m_disconnect->setEnabled(m_view->selectionModel()->hasSelection());
    showStatus();
    emit refreshed();
    if (m_askAgain) {
        m_askAgain = false;
        refresh();
    }
}

void ConnectionsWindow::showStatus()
{
    m_status->setText(connectionsStatusText(m_model->connections().size(), m_lastFailure));
}

void ConnectionsWindow::disconnectSelected()
{
    std::vector<ConnectionId> chosen;
    for (const QModelIndex& row : m_view->selectionModel()->selectedRows())
        chosen.push_back(m_model->connections()[static_cast<std::size_t>(row.row())].id);
    if (chosen.empty())
        return;
    m_connections.disconnect(chosen);
    // Asked after the closes, so each loop answers once it has closed them.
    refresh();
}
