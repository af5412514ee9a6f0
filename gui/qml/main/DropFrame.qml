import QtQuick
import Kestrune.Ui

// The look of a drag of files the window takes: an accent edge 12 px in
// from its item's sides over a wash of the accent, fading in and out;
// transparent otherwise. The start page draws it under its rows, the main
// view over every other page.
Rectangle {
    property bool hover: false
    x: 12
    y: 12
    width: Math.max((parent ? parent.width : 0) - 24, 0)
    height: Math.max((parent ? parent.height : 0) - 24, 0)
    radius: 12
    border.width: 2
    color: hover ? UiStyle.accent_wash : "transparent"
    border.color: hover ? UiStyle.accent : "transparent"
    Behavior on color {
        ColorAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }
    Behavior on border.color {
        ColorAnimation { duration: 120; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
    }
}
