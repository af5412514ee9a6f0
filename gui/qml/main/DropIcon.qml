import QtQuick
import Kestrune.Ui
import QtQuick.Shapes

// An arrow into a tray, drawn in a 40 × 40 box.
Shape {
    id: icon
    property color stroke: UiStyle.outline
    width: 40
    height: 40
    antialiasing: true
    ShapePath {
        strokeColor: icon.stroke
        strokeWidth: 1.5
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        PathSvg { path: "M 20 6 L 20 24 M 13 17 L 20 24 L 27 17 M 6 24 L 6 33 L 34 33 L 34 24" }
    }
}
