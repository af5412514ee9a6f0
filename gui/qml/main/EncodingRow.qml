import QtQuick
import QtQuick.Controls
import Kestrune.Ui
import Kestrune.Windows

// "File name encoding" and its choice of the eight encodings, on one line
// that reads from the right in right-to-left languages. The choice and
// ui.encoding_index follow each other; `chosen` is raised after the index
// is written. A host's own cells (a spacer, a button) follow the two.
FlexLine {
    id: row
    required property MainWindowInterface ui
    property bool combo_enabled: true
    // How the choice shares spare width, and how far the label may shrink
    // (negative: not below its text).
    property real combo_grow: 0
    property real label_minimum: -1
    readonly property alias label: label
    readonly property alias combo: combo
    signal chosen(int index)

    reversed: UiStyle.right_to_left
    gap: 8

    Text {
        id: label
        text: row.ui.texts.file_name_encoding
        color: UiStyle.foreground
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        horizontalAlignment: UiStyle.label_alignment
        LayoutMirroring.enabled: false
        FlexLine.minimum_width: row.label_minimum
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ChoiceBox {
        id: combo
        model: row.ui.encodings
        implicitContentWidthPolicy: ComboBox.WidestText
        stored: row.ui.encoding_index
        enabled: row.combo_enabled
        FlexLine.minimum_width: 240
        FlexLine.grow: row.combo_grow
        Accessible.name: row.ui.texts.file_name_encoding
        onActivated: (index) => {
            row.ui.encoding_index = index
            row.chosen(index)
        }
    }
}
