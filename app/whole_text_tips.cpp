#include "app/whole_text_tips.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>

bool cellTextIsCut(const QStyleOptionViewItem& option, const QWidget* view)
{
    if (option.text.isEmpty())
        return false;
    const QStyle* style = view ? view->style() : QApplication::style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &option, view);
    // The style leaves this margin on either side inside the text rectangle.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // With a 60-pixel text rectangle and a margin of 3, text wider than 54 pixels counts as cut.
    return QFontMetricsF(option.font).horizontalAdvance(option.text) > textRect.width() - 2 * margin;
}

bool WholeTextDelegate::helpEvent(
    QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !view || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    QString tip = cellTextIsCut(item, view) ? item.text : QString();
    if (const QString extra = m_extraTips ? m_extraTips(index.row(), index.column()) : QString(); !extra.isEmpty())
        tip = tip.isEmpty() ? extra : tip + QStringLiteral("\n\n") + extra;
    if (!tip.isEmpty())
        QToolTip::showText(event->globalPos(), tip, view->viewport(), option.rect);
    else
        QToolTip::hideText();
    return true;
}

WholeTextHeader::WholeTextHeader(QWidget* parent)
    : QHeaderView(Qt::Horizontal, parent)
{
}

bool WholeTextHeader::sectionTextIsCut(int section) const
{
    // logicalIndexAt gives -1 when the pointer is past the last section.
    if (section < 0 || section >= count())
        return false;
    QStyleOptionHeader option;
    initStyleOption(&option);
    initStyleOptionForIndex(&option, section);
    option.rect = QRect(sectionViewportPosition(section), 0, sectionSize(section), height());
    // The option's text may already be elided: measure the model's.
    const QString text = model()->headerData(section, orientation()).toString();
    if (text.isEmpty())
        return false;
    const QRect label = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this);
    return QFontMetricsF(font()).horizontalAdvance(text) > label.width();
}

bool WholeTextHeader::viewportEvent(QEvent* event)
{
    if (event->type() != QEvent::ToolTip)
        return QHeaderView::viewportEvent(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const int section = logicalIndexAt(help->pos());
    if (sectionTextIsCut(section)) {
        // The tip goes away once the pointer leaves this rectangle, given in viewport coordinates.
        const QRect area(sectionViewportPosition(section), 0, sectionSize(section), height());
        QToolTip::showText(help->globalPos(), model()->headerData(section, orientation()).toString(), viewport(), area);
    } else {
        QToolTip::hideText();
    }
    return true;
}
