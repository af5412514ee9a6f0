import QtQuick
import QtQuick.Shapes

// A folder drawn as an outline, its tab on the left of the top edge; 16 px
// unless the host sizes it. Drawn alike in either reading direction.
Shape {
    id: icon
    implicitWidth: 16
    implicitHeight: 16

    ShapePath {
        strokeColor: UiStyle.secondary_text
        strokeWidth: 1.1
        fillColor: "transparent"
        // The entry icons and the row's chevron share one join and cap.
        joinStyle: ShapePath.RoundJoin
        capStyle: ShapePath.RoundCap
        // Points of a 16 × 16 box, scaled to the icon; the stroke is not.
        scale: Qt.size(icon.width / 16, icon.height / 16)
        PathSvg { path: "M 1.5 3.5 L 6 3.5 L 7.5 5 L 14.5 5 L 14.5 13 L 1.5 13 Z" }
    }
}
