import QtQuick
import QtQuick.Shapes

// The gear button that opens the settings window; no text on screen, the
// accessible name says what it does. The host gives it 32 × 32 px.
FocusScope {
    id: button
    signal clicked()
    // The translated "Settings", set by the host.
    property string accessible_name: ""
    readonly property alias background: background

    implicitWidth: 32
    implicitHeight: 32
    activeFocusOnTab: true

    Accessible.role: Accessible.Button
    Accessible.name: accessible_name
    Accessible.focusable: true
    Accessible.onPressAction: button.clicked()

    Rectangle {
        id: background
        anchors.fill: parent
        radius: 6
        color: pointer.pressed ? UiStyle.pressed_wash
             : pointer.containsMouse ? UiStyle.highlight_wash
             : "transparent"
        border.color: UiStyle.accent
        border.width: button.activeFocus ? 2 : 0
    }

    MouseArea {
        id: pointer
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.clicked()
    }

    Item {
        id: keys
        anchors.fill: parent
        focus: true
        // Return and Space press the button; every other key goes on to the host.
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                event.accepted = true
                button.clicked()
            } else {
                event.accepted = false
            }
        }
    }

    Shape {
        x: 6
        y: 6
        width: 20
        height: 20
        ShapePath {
            strokeColor: UiStyle.button_text
            strokeWidth: 1.5
            fillColor: "transparent"
            scale: Qt.size(20 / 16, 20 / 16)
            PathSvg {
                path: "M 13.60 6.57 L 15.06 6.57 L 15.06 9.43 L 13.60 9.43 Q 12.80 9.99 12.97 10.95 L 14.00 11.98 L 11.98 14.00 L 10.95 12.97 Q 9.99 12.80 9.43 13.60 L 9.43 15.06 L 6.57 15.06 L 6.57 13.60 Q 6.01 12.80 5.05 12.97 L 4.02 14.00 L 2.00 11.98 L 3.03 10.95 Q 3.20 9.99 2.40 9.43 L 0.94 9.43 L 0.94 6.57 L 2.40 6.57 Q 3.20 6.01 3.03 5.05 L 2.00 4.02 L 4.02 2.00 L 5.05 3.03 Q 6.01 3.20 6.57 2.40 L 6.57 0.94 L 9.43 0.94 L 9.43 2.40 Q 9.99 3.20 10.95 3.03 L 11.98 2.00 L 14.00 4.02 L 12.97 5.05 Q 12.80 6.01 13.60 6.57 Z M 10.30 8.00 Q 10.30 8.95 9.63 9.63 Q 8.95 10.30 8.00 10.30 Q 7.05 10.30 6.37 9.63 Q 5.70 8.95 5.70 8.00 Q 5.70 7.05 6.37 6.37 Q 7.05 5.70 8.00 5.70 Q 8.95 5.70 9.63 6.37 Q 10.30 7.05 10.30 8.00 Z"
            }
        }
    }
}
