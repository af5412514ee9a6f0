import QtQuick
import Kestrune.Ui
import QtQuick.Controls
import QtQuick.Layouts
import Kestrune.Windows

// The page shown while no archive is open: the drop target's look (the
// window itself takes the drops; the page follows ui.drop_hover), the one
// sentence on extraction in place, the two ways in, the supported formats
// and the settings button. It stores nothing.
Item {
    id: page
    required property MainWindowInterface ui
    readonly property var texts: ui.texts
    readonly property bool hover: ui.drop_hover

    readonly property alias frame: frame
    readonly property alias icon: icon
    readonly property alias title: title
    readonly property alias sentence: sentence
    readonly property alias open_button: open_button
    readonly property alias pack_button: pack_button
    readonly property alias formats: formats
    readonly property alias settings_button: settings_button
    readonly property alias separator: separator_part.item
    readonly property alias context_menu_box: context_menu_part.item

    // The wrapping texts come out in lines of about equal length, each at most 520.
    function balanced(natural) {
        return natural <= 0 ? 0 : Math.min(natural / Math.ceil(natural / 520), 520)
    }
    readonly property real row_width: Math.max(width - 80, 0)
    readonly property real sentence_limit: balanced(sentence_metrics.advanceWidth)
    readonly property real formats_limit: formats_metrics.advanceWidth <= 0 ? 0
        : Math.min(UiStyle.small_font_size + formats_metrics.advanceWidth / Math.ceil(formats_metrics.advanceWidth / 520), 520)

    // Return and Enter press the default button, "Open archive…", as a
    // dialog's default (a focused button takes them itself).
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: page.visible && !page.ui.password_prompt_open && !page.ui.replace_prompt_open
                 && !page.ui.pack_confirm_open
        onActivated: page.ui.open_archive()
    }

    // The natural one-line widths of the two wrapping texts.
    TextMetrics { id: sentence_metrics; font: sentence.font; text: sentence.text }
    TextMetrics { id: formats_metrics; font: formats.font; text: formats.text }
    // A wrapping text's narrowest width is its longest word, and its height is
    // taken where the page is at its preferred width; never drawn.
    Text { id: sentence_narrowest; visible: false; width: 1; wrapMode: Text.WordWrap; font: sentence.font; text: sentence.text }
    Text { id: formats_narrowest; visible: false; width: 1; wrapMode: Text.WordWrap; font: formats.font; text: formats.text }
    Text {
        id: sentence_at_preferred; visible: false; wrapMode: Text.WordWrap; font: sentence.font; text: sentence.text
        width: page.sentence_preferred
    }
    Text {
        id: formats_at_preferred; visible: false; wrapMode: Text.WordWrap; font: formats.font; text: formats.text
        width: page.formats_preferred
    }
    readonly property real sentence_preferred: Math.max(sentence_narrowest.contentWidth, Math.min(sentence_metrics.advanceWidth, sentence_limit))
    readonly property real formats_preferred: Math.max(formats_narrowest.contentWidth, Math.min(formats_metrics.advanceWidth, formats_limit))

    // What the page needs of the window, from its five rows (a button is never
    // narrower than its text, nor than 32); the window's minimum follows it.
    readonly property real group_minimum: Math.max(32, open_button.implicitWidth) + 8 + Math.max(32, pack_button.implicitWidth)
    readonly property real rows_minimum: Math.max(40, title.implicitWidth, sentence_narrowest.contentWidth, group_minimum,
                                                  formats_narrowest.contentWidth)
    Layout.minimumWidth: rows_minimum + 80
    Layout.preferredWidth: Math.max(rows_minimum, title.implicitWidth, sentence_preferred, group.preferred, formats_preferred) + 80
    Layout.maximumWidth: Number.POSITIVE_INFINITY
    readonly property real stack_preferred_height: 40 + title.implicitHeight + sentence_at_preferred.implicitHeight + group_height + 6
                                                   + formats_at_preferred.implicitHeight + 4 * 14
    Layout.minimumHeight: stack_preferred_height
    Layout.preferredHeight: stack_preferred_height
    Layout.maximumHeight: Number.POSITIVE_INFINITY
    // The icon row's stretch bounds the page's.
    readonly property int horizontal_stretch: 0
    readonly property int vertical_stretch: 1

    Loader {
        id: separator_part
        active: UiStyle.language_applied
        width: page.width
        height: 1
        sourceComponent: Separator { width: page.width; height: 1 }
    }

    DropFrame {
        id: frame
        hover: page.hover
    }

    // Five rows centred as one block, 14 apart, 40 from each side.
    readonly property real group_height: Math.max(open_button.implicitHeight, pack_button.implicitHeight, 32)
    readonly property real stack_height: 40 + title.implicitHeight + sentence.height + group_height + 6
                                         + formats.height + 4 * 14
    readonly property real stack_top: Math.max(height - stack_height, 0) / 2

    Item {
        id: icon_row
        x: 40
        y: page.stack_top
        width: page.row_width
        height: 40
        DropIcon {
            id: icon
            x: Math.max(page.width - 120, 0) / 2
            stroke: page.hover ? UiStyle.accent : UiStyle.outline
        }
    }
    Text {
        id: title
        x: 40
        y: icon_row.y + icon_row.height + 14
        width: page.row_width
        text: page.hover ? page.texts.drop_to_open : page.texts.drop_archive_here
        font.pixelSize: 16
        font.weight: 600
        color: UiStyle.foreground
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        id: sentence_row
        x: 40
        y: title.y + title.implicitHeight + 14
        width: page.row_width
        height: sentence.height
        Text {
            id: sentence
            width: Math.min(page.sentence_limit, parent.width)
            x: (parent.width - width) / 2
            text: page.texts.deletes_as_it_extracts
            color: UiStyle.secondary_text
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Item {
        id: button_row
        x: 40
        y: sentence_row.y + sentence_row.height + 14
        width: page.row_width
        height: page.group_height + 6
        Row {
            id: group
            readonly property real preferred: open_button.implicitWidth + 8 + pack_button.implicitWidth
            // Never below the buttons' own widths; past the row it starts at the row's edge.
            width: Math.max(page.group_minimum, Math.min(preferred, parent.width))
            x: Math.max(parent.width - width, 0) / 2
            y: 6
            spacing: 8
            layoutDirection: UiStyle.right_to_left ? Qt.RightToLeft : Qt.LeftToRight
            readonly property real scale_down: (width - 8) / Math.max(preferred - 8, 1)
            Button {
                id: open_button
                width: Math.max(32, implicitWidth * group.scale_down)
                height: page.group_height
                text: page.texts.open_archive_button
                highlighted: true
                onClicked: page.ui.open_archive()
            }
            Button {
                id: pack_button
                width: Math.max(32, implicitWidth * group.scale_down)
                height: page.group_height
                text: page.texts.pack_a_folder
                onClicked: page.ui.pack_folder()
            }
        }
    }
    Item {
        id: formats_row
        x: 40
        y: button_row.y + button_row.height + 14
        width: page.row_width
        height: formats.height
        Text {
            id: formats
            width: Math.min(page.formats_limit, parent.width)
            x: (parent.width - width) / 2
            text: page.ui.formats_line
            font.pixelSize: UiStyle.small_font_size
            color: UiStyle.secondary_text
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    SettingsButton {
        id: settings_button
        x: UiStyle.right_to_left ? 12 : page.width - 44
        y: UiStyle.language_applied ? 15 : 14
        width: 32
        height: 32
        accessible_name: page.texts.settings_button
        onClicked: page.ui.open_settings()
    }

    Loader {
        id: context_menu_part
        active: page.ui.context_menu_option
        sourceComponent: Item {
            readonly property alias box: box
            readonly property real strip_height: Math.max(box.implicitHeight, 18)
            x: 0
            y: page.height - strip_height - 20
            width: page.width
            height: strip_height
            TickBox {
                id: box
                width: Math.min(page.width, implicitWidth)
                height: parent.strip_height
                x: Math.max(page.width - width, 0) / 2
                text: page.ui.context_menu_label
                // The box on the reading side of its text.
                LayoutMirroring.enabled: UiStyle.right_to_left
                checked: page.ui.context_menu_installed
                // The new state is in the property before the controller hears of it.
                onToggled: {
                    page.ui.context_menu_installed = checked
                    checked = Qt.binding(() => page.ui.context_menu_installed)
                    page.ui.context_menu_toggled()
                }
            }
        }
    }
}
