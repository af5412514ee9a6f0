import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// What the settings window shows: the tab list at the reading start, the
// scrolling page area with the current tab's heading and page, and the reset
// confirmation over everything while it is open. Everything comes from
// `ui` (the controller's SettingsWindow) and leaves through its signals.
FocusScope {
    id: view
    required property SettingsWindowInterface ui
    readonly property var texts: ui.texts
    readonly property var tab_titles: [texts.tab_general, texts.tab_extraction, texts.tab_integration,
                                       texts.tab_advanced]
    // The tabs shown, by their index: Integration only where it is available.
    readonly property var tabs: ui.integration_available ? [0, 1, 2, 3] : [0, 1, 3]
    // The pages' width: the visible page area less 24 px on each side.
    readonly property real page_width: page_area.availableWidth - 48
    readonly property alias tab_list: tab_list
    readonly property alias tab_buttons: tab_buttons
    readonly property alias page_area: page_area
    readonly property alias heading: heading
    readonly property alias page: page
    readonly property alias reset_confirmation: confirmation

    focus: true
    // Keys that the focused control left: Escape hides the window.
    Keys.onPressed: (event) => {
        if (event.key === Qt.Key_Escape) {
            event.accepted = true
            view.ui.close()
        }
    }
    // Moving the focus with Tab or Shift+Tab shows where it is; a control
    // that takes Tab moves the focus itself, so the move is what is seen.
    Connections {
        target: view.Window.window
        function onActiveFocusItemChanged() {
            const item = view.Window.activeFocusItem
            if (item && (item.focusReason === Qt.TabFocusReason || item.focusReason === Qt.BacktabFocusReason))
                view.ui.keyboard_focus_visible = true
        }
    }

    Control {
        id: tab_list
        x: UiStyle.right_to_left ? view.width - width : 0
        width: 200
        height: view.height
        focus: true
        focusPolicy: Qt.StrongFocus
        padding: 0
        Accessible.role: Accessible.List
        Keys.onPressed: (event) => {
            view.ui.keyboard_focus_visible = true
            if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                event.accepted = true
                view.ui.step_tab(event.key === Qt.Key_Up ? -1 : 1)
            }
        }
        background: Rectangle { color: UiStyle.hover_wash }
        contentItem: Item {
            Repeater {
                id: tab_buttons
                model: view.tabs
                TabButton {
                    x: 12
                    y: 12 + 34 * index
                    width: 176
                    height: 32
                    text: view.tab_titles[modelData]
                    selected: view.ui.current_tab === modelData
                    show_focus: tab_list.activeFocus && view.ui.keyboard_focus_visible
                    onClicked: {
                        view.ui.keyboard_focus_visible = false
                        view.ui.current_tab = modelData
                        tab_list.forceActiveFocus()
                    }
                }
            }
        }
    }
    Separator {
        x: UiStyle.right_to_left ? view.width - 201 : 200
        width: 1
        height: view.height
    }
    ScrollView {
        id: page_area
        x: UiStyle.right_to_left ? 0 : 201
        width: Math.max(50, view.width - 201)
        height: view.height
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 24 + 32

        Column {
            id: column
            x: 24
            y: 24
            width: view.page_width
            spacing: 20
            Text {
                id: heading
                width: parent.width
                // Any tab but the first three is Advanced.
                text: [0, 1, 2].includes(view.ui.current_tab) ? view.tab_titles[view.ui.current_tab]
                                                              : view.texts.tab_advanced
                font.pixelSize: 18
                font.weight: 600
                color: UiStyle.foreground
                horizontalAlignment: UiStyle.label_alignment
                LayoutMirroring.enabled: false
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // A new page each time its tab is chosen: it keeps nothing of its own.
            Loader {
                id: page
                width: parent.width
                sourceComponent: view.ui.current_tab === SettingsTab.General ? general
                               : view.ui.current_tab === SettingsTab.Extraction ? extraction
                               : view.ui.current_tab === SettingsTab.Integration ? (view.ui.integration_available ? integration : null)
                               : view.ui.current_tab === SettingsTab.Advanced ? advanced : null
            }
        }
    }
    Loader {
        id: confirmation
        anchors.fill: parent
        active: view.ui.reset_confirmation_open
        sourceComponent: ResetConfirmation {
            ui: view.ui
            onClosed: tab_list.forceActiveFocus()
        }
    }

    Component { id: general; SettingsGeneral { ui: view.ui } }
    Component { id: extraction; ExtractionSettings { ui: view.ui } }
    Component { id: integration; SettingsIntegration { ui: view.ui } }
    Component { id: advanced; SettingsAdvanced { ui: view.ui } }
}
