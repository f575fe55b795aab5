#pragma once

#include <QHeaderView>
#include <QStyledItemDelegate>

// The list's columns keep their fixed widths, so a long remark, address or
// counter ("44663.366kb" in 60 pixels) is cut short with "…". Hovering such a
// cell or header shows its whole text; one that fits, or is empty, shows no
// tip at all.

// Whether `text` drawn in `option`'s item would be elided: the same text
// rectangle and margins the style paints it in.
bool cellTextIsCut(const QStyleOptionViewItem& option, const QWidget* view);

class WholeTextDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
        const QModelIndex& index) override;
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
