import QtQuick

// A thin line; its length and thickness come from whoever places it.
Rectangle {
    implicitHeight: 1
    color: UiStyle.separator
}
