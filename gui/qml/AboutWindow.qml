import QtQuick
import QtQuick.Controls
import Kestrune.Ui

// The About window: the program's icon, name and version, what it does, a
// link to the project's page and "Close". It does nothing itself: closing
// and opening the page leave as signals for the controller. Escape closes
// it whatever has the focus; the link takes the focus by click and by Tab,
// is underlined only while it has it, and opens with Return or Space.
ApplicationWindow {
    id: about
    property string version: ""
    // The host's texts by key.
    property var texts: null
    // The project's page without its scheme, as the link shows it.
    readonly property string project_address: "github.com/kestrune/kestrune"
    // Shadows the window's own close() for QML: the controller hides the window.
    signal close()
    signal open_project_page()

    readonly property alias key_scope: key_scope
    readonly property alias link: link
    readonly property alias link_text: link_text
    readonly property alias underline: underline
    readonly property alias close_button: close_button
    readonly property alias description: description


    title: UiStyle.fill(about.texts, "about_kestrune")
    color: UiStyle.background
    font.family: UiStyle.font_family.length > 0 ? UiStyle.font_family : Qt.application.font.family
    minimumWidth: 380
    width: 420
    // As high as the content at the current width, which the texts wrap to.
    minimumHeight: Math.ceil(column.implicitHeight)
    height: minimumHeight

    component Line: Text {
        width: column.width
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // Catches Escape wherever the focus is, as keys the focused element
    // does not take come up to it; it takes no focus by click or Tab.
    FocusScope {
        id: key_scope
        anchors.fill: parent
        focus: true
        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Escape) {
                event.accepted = true
                about.close()
            }
        }

        Column {
            id: column
            x: 24
            width: about.width - 48
            topPadding: 24
            bottomPadding: 24
            spacing: 10

            FlexLine {
                width: column.width
                gap: 14
                reversed: UiStyle.right_to_left
                Image {
                    source: "qrc:/Kestrune/Ui/icon.png"
                    sourceSize: Qt.size(48, 48)
                    FlexLine.preferred_width: 48
                    FlexLine.minimum_width: 48
                    FlexLine.preferred_height: 48
                    FlexLine.maximum_height: 48
                    Accessible.ignored: true
                }
                Item {
                    FlexLine.grow: 1
                    FlexLine.preferred_width: 0
                    FlexLine.minimum_width: 0
                    implicitHeight: names.implicitHeight
                    Column {
                        id: names
                        width: parent.width
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2
                        Line {
                            width: names.width
                            // The product's name is never translated.
                            text: "Kestrune"
                            color: UiStyle.foreground
                            font.pixelSize: 18
                            font.weight: 600
                        }
                        Line {
                            width: names.width
                            text: UiStyle.fill(about.texts, "version_line", [about.version])
                            color: UiStyle.secondary_text
                        }
                    }
                }
            }
            Item {
                width: column.width
                implicitHeight: description.implicitHeight
                Line {
                    id: description
                    // 8 px kept free at the trailing side.
                    x: UiStyle.right_to_left ? 8 : 0
                    width: column.width - 8
                    text: UiStyle.fill(about.texts, "about_description")
                    color: UiStyle.foreground
                    wrapMode: Text.WordWrap
                }
            }
            FocusScope {
                id: link
                width: column.width
                height: link_text.implicitHeight
                activeFocusOnTab: true
                Accessible.role: Accessible.Button
                Accessible.name: about.project_address
                Accessible.focusable: true
                Accessible.onPressAction: about.open_project_page()
                Keys.onPressed: (event) => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                        event.accepted = true
                        about.open_project_page()
                    }
                }
                Text {
                    id: link_text
                    x: UiStyle.right_to_left ? link.width - width : 0
                    width: implicitWidth
                    text: about.project_address
                    color: UiStyle.accent
                    Accessible.ignored: true
                }
                Rectangle {
                    id: underline
                    x: link_text.x
                    y: link_text.height
                    width: link_text.width
                    height: 1
                    color: link.activeFocus ? UiStyle.accent : "transparent"
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onPressed: link.forceActiveFocus(Qt.MouseFocusReason)
                    onClicked: about.open_project_page()
                }
            }
            Item { width: column.width; height: 6 }
            Separator { width: column.width }
            Item {
                width: column.width
                height: close_button.height
                Button {
                    id: close_button
                    x: UiStyle.right_to_left ? 0 : parent.width - width
                    width: Math.max(implicitWidth, 32)
                    height: Math.max(implicitHeight, 32)
                    text: UiStyle.fill(about.texts, "close")
                    onClicked: about.close()
                    // Exposed even where Qt sees no screen reader (Controls then
                    // make none); a handled press action replaces the button's own.
                    Accessible.name: text
                    Accessible.onPressAction: about.close()
                }
            }
        }
    }
}
