import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import Kestrune.Windows

// The window's menu: "File" and "Help". Each item raises one of ui's
// callbacks; "Open…" and "Pack a folder…" only while nothing runs.
MenuBar {
    id: bar
    required property MainWindowInterface ui
    readonly property var texts: ui.texts
    // Titles run from the reading side: "File" first on the right in right-to-left languages.
    LayoutMirroring.enabled: UiStyle.right_to_left
    LayoutMirroring.childrenInherit: true

    Menu {
        id: file_menu
        title: bar.texts.menu_file
        // The menu opens in a popup outside the bar: its entries mirror on their own.
        delegate: MenuItem { LayoutMirroring.enabled: UiStyle.right_to_left }
        Action {
            objectName: "open"
            text: bar.texts.menu_open
            shortcut: "Ctrl+O"
            enabled: bar.ui.idle
            onTriggered: bar.ui.open_archive()
        }
        Action {
            objectName: "pack"
            text: bar.texts.pack_a_folder
            enabled: bar.ui.idle
            onTriggered: bar.ui.pack_folder()
        }
        Action {
            objectName: "settings"
            text: bar.texts.menu_settings
            shortcut: "Ctrl+,"
            onTriggered: bar.ui.open_settings()
        }
        MenuSeparator {}
        Action {
            objectName: "quit"
            text: bar.texts.menu_quit
            shortcut: "Ctrl+Q"
            onTriggered: bar.ui.quit()
        }
    }
    Menu {
        id: help_menu
        title: bar.texts.menu_help
        // The menu opens in a popup outside the bar: its entries mirror on their own.
        delegate: MenuItem { LayoutMirroring.enabled: UiStyle.right_to_left }
        Action {
            objectName: "updates"
            text: bar.texts.check_for_updates
            onTriggered: bar.ui.check_for_updates()
        }
        MenuSeparator {}
        Action {
            objectName: "about"
            text: bar.texts.about_kestrune
            onTriggered: bar.ui.show_about()
        }
    }

    // Settings also with Shift held: on most keyboards Shift turns the comma into "<".
    Shortcut {
        sequences: ["Ctrl+Shift+,", "Ctrl+Shift+<"]
        onActivated: bar.ui.open_settings()
    }
}
