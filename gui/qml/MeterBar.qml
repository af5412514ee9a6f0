import QtQuick

// A horizontal bar showing a fraction (1 is full); any part above nothing
// shows at least six pixels. The fill grows from the left edge in every
// language, as a gauge does, not from the reading start.
Rectangle {
    id: bar
    property real fraction: 0
    property bool warning: false
    readonly property alias fill: fill

    implicitHeight: 6
    radius: 3
    color: UiStyle.track

    Rectangle {
        id: fill
        x: 0
        height: bar.height
        radius: 3
        // `!(f > 0)` also holds for a fraction that is not a number.
        width: !(bar.fraction > 0) ? 0 : Math.max(Math.min(bar.fraction, 1) * bar.width, 6)
        color: bar.warning ? UiStyle.critical : UiStyle.accent
    }
}
