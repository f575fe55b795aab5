#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>

#include <functional>

// The list's columns keep their fixed widths, so a long remark, address or
// counter ("44663.366kb" in 60 pixels) is cut short with "…". Hovering such a
// cell or header shows its whole text; one that fits, or is empty, shows no
// tip at all, unless the cell has a tip of its own.

// Whether `text` drawn in `option`'s item would be elided: the same text
// rectangle and margins the style paints it in.
bool cellTextIsCut(const QStyleOptionViewItem& option, const QWidget* view);

class WholeTextDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // A tip of its own for some cells (why a mapping failed), shown after
    // the whole text when that is cut; an empty answer adds nothing.
    using ExtraTips = std::function<QString(int row, int column)>;
    void setExtraTips(ExtraTips tips) { m_extraTips = std::move(tips); }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;

private:
    ExtraTips m_extraTips;
};

class WholeTextHeader final : public QHeaderView {
    Q_OBJECT
public:
    explicit WholeTextHeader(QWidget* parent);

    // The header text of `section` does not fit its width.
    bool sectionTextIsCut(int section) const;

protected:
    bool viewportEvent(QEvent* event) override;
};
