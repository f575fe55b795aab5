#include "app/status_faces.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <array>

namespace {

void drawHead(QPainter& p)
{
    QLinearGradient shade(QPointF(2, 1), QPointF(14, 14));
    shade.setColorAt(0.0, QColor(255, 255, 200));
    shade.setColorAt(1.0, QColor(255, 140, 0));
    p.setBrush(shade);
    p.setPen(QPen(Qt::black, 1.0));
    // The outline is 1 unit wide and centred on the ellipse's edge, so the half unit of margin
    // makes it just fill the 16 x 15 area.
    p.drawEllipse(QRectF(0.5, 0.5, 15.0, 14.0));
}

void drawSmiling(QPainter& p)
{
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    // Upright eyes.
    p.drawEllipse(QRectF(4.5, 3.5, 2.0, 4.0));
    p.drawEllipse(QRectF(9.5, 3.5, 2.0, 4.0));
    // Wide upturned mouth.
    p.setBrush(Qt::NoBrush);
    // With the brush cleared, drawPath strokes the curve and does not fill the space between it
    // and its chord.
    p.setPen(QPen(Qt::black, 1.2, Qt::SolidLine, Qt::RoundCap));
    QPainterPath mouth;
    mouth.moveTo(3.5, 9.0);
    // The curve does not reach its control point: its lowest point is halfway between 9.0 and
    // 13.5, at y = 11.25.
    mouth.quadTo(8.0, 13.5, 12.5, 9.0);
    p.drawPath(mouth);
}

void drawWorried(QPainter& p)
{
    p.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::RoundCap));
    // Raised brows slanting up toward the middle.
    p.drawLine(QPointF(3.5, 4.0), QPointF(6.5, 2.5));
    p.drawLine(QPointF(9.5, 2.5), QPointF(12.5, 4.0));
    // Slanting eyes.
    p.setPen(QPen(Qt::black, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(4.5, 6.5), QPointF(6.5, 5.5));
    p.drawLine(QPointF(9.5, 5.5), QPointF(11.5, 6.5));
    // Small downturned mouth.
    p.setPen(QPen(Qt::black, 1.1, Qt::SolidLine, Qt::RoundCap));
    QPainterPath mouth;
    mouth.moveTo(6.0, 11.5);
    mouth.quadTo(8.0, 9.5, 10.0, 11.5);
    // The brush is still the head's gradient in the same coordinates, so the area filled under the
    // curve blends into the face.
    p.drawPath(mouth);
}

void drawUpset(QPainter& p)
{
    // Heavy black brows.
    p.setPen(QPen(Qt::black, 2.0, Qt::SolidLine, Qt::FlatCap));
    // Y grows downward, so the inner ends at 5.0 sit lower than the outer ones at 3.0 and the
    // brows frown.
    p.drawLine(QPointF(3.0, 3.0), QPointF(7.0, 5.0));
    p.drawLine(QPointF(9.0, 5.0), QPointF(13.0, 3.0));
    // Pink eyes.
    p.setPen(QPen(Qt::black, 0.6));
    p.setBrush(QColor(255, 105, 180));
    p.drawEllipse(QRectF(4.0, 5.8, 2.6, 2.4));
    p.drawEllipse(QRectF(9.4, 5.8, 2.6, 2.4));
    // Downturned mouth.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::black, 1.3, Qt::SolidLine, Qt::RoundCap));
    QPainterPath mouth;
    mouth.moveTo(4.0, 12.5);
    mouth.quadTo(8.0, 8.5, 12.0, 12.5);
    p.drawPath(mouth);
}

// The face drawn in 16 x 15 units, `scale` pixels to the unit.
QPixmap drawFace(MappingStatus status, int scale = 1)
{
    QPixmap pixmap(kFaceWidth * scale, kFaceHeight * scale);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling the painter, not a finished picture, keeps large sizes sharp: at scale 8 the same
    // shapes fill 128 x 120 pixels.
    p.scale(scale, scale);
    drawHead(p);
    switch (status) {
    case StatusMapped:
        drawSmiling(p);
        break;
    case StatusNotStarted:
        drawWorried(p);
        break;
    default:
        drawUpset(p);
        break;
    }
    return pixmap;
}

} // namespace

const QPixmap& statusFace(MappingStatus status)
{
    // The order here must follow the values of MappingStatus, because the status itself is the
    // index.
    static const std::array<QPixmap, 3> faces = {
        drawFace(StatusMapped),
        drawFace(StatusNotStarted),
        drawFace(StatusPortConflict),
    };
    // A status outside 0 to 2 gets the conflict face, matching the default branch of drawFace.
    const int index = (status >= 0 && status < 3) ? status : StatusPortConflict;
    return faces[static_cast<size_t>(index)];
}

const QIcon& programIcon()
{
    // Drawn once: painting the large sizes may start Qt's painting threads,
    // which a window made later (with no descriptor to spare) must not need.
    static const QIcon icon = [] {
        QIcon sizes;
        for (int scale : { 1, 2, 3, 4, 8 })
            sizes.addPixmap(drawFace(StatusMapped, scale));
        return sizes;
    }();
    return icon;
}

const char* statusLegend(MappingStatus status)
{
    switch (status) {
    case StatusMapped:
        return "成功映射(可以使用)";
    case StatusNotStarted:
        return "尚未映射(没有启动的)";
    case StatusPortConflict:
        return "端口冲突(请更换端口)";
    default:
        return "";
    }
}

const QIcon& statusIcon(MappingStatus status)
{
    if (status == StatusMapped)
        return programIcon();
    static const std::array<QIcon, 3> icons = [] {
        std::array<QIcon, 3> sized;
        for (const MappingStatus face : { StatusNotStarted, StatusPortConflict })
            for (int scale : { 1, 2, 3, 4 })
                sized[static_cast<size_t>(face)].addPixmap(drawFace(face, scale));
        return sized;
    }();
    const int index = (status >= 0 && status < 3) ? status : StatusPortConflict;
    return icons[static_cast<size_t>(index)];
}
