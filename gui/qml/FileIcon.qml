import QtQuick
import QtQuick.Shapes

// A page with a folded corner drawn as an outline, 16 × 16 px.
Shape {
    id: icon
    implicitWidth: 16
    implicitHeight: 16

    ShapePath {
        strokeColor: UiStyle.outline
        strokeWidth: 1.1
        fillColor: "transparent"
        // The entry icons and the row's chevron share one join and cap.
        joinStyle: ShapePath.RoundJoin
        capStyle: ShapePath.RoundCap
        scale: Qt.size(icon.width / 16, icon.height / 16)
        // The page, closed, then the fold of its corner.
        PathSvg { path: "M 3.5 1.5 L 9.5 1.5 L 12.5 4.5 L 12.5 14.5 L 3.5 14.5 Z M 9.5 1.5 L 9.5 4.5 L 12.5 4.5" }
    }
}
