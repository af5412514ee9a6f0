import QtQuick
import Kestrune.Ui
import Kestrune.Fixtures

// Every shared component of Kestrune.Ui in a few of its states, on one page,
// for a reviewer's eye and for the pixel checks of the gallery test. The
// texts are properties so that the right-to-left page can show Arabic.
Rectangle {
    id: page
    property string busy_text: "Reading the archive"
    property string sufficient_text: "Sufficient disk space"
    property string insufficient_text: "Insufficient disk space. {} more is required."
    property string missing: "1.2 GB"
    property string message: "Extraction failed"
    property string detail: "The destination folder is full."
    property string path_short: "/home/ana/a.zip"
    property string path_long: "/home/ana/Downloads/photos of the summer by the sea/holidays-2026.zip"
    property var tabs: ["General", "Extraction", "Advanced"]
    property string settings_name: "Settings"

    width: 720
    height: 760
    color: UiStyle.background
    LayoutMirroring.enabled: UiStyle.right_to_left
    LayoutMirroring.childrenInherit: true

    component Caption: Text {
        color: UiStyle.secondary_text
        font.pixelSize: UiStyle.small_font_size
        anchors.left: parent.left
        horizontalAlignment: UiStyle.label_alignment
    }

    Column {
        id: column
        x: UiStyle.page_margin
        width: page.width - 2 * UiStyle.page_margin
        y: UiStyle.page_margin
        spacing: 14

        Caption { text: "MeterBar: 0.25, 0.001, warning 0.8" }
        MeterBar { objectName: "meter_quarter"; anchors.left: parent.left; width: 300; height: 12; fraction: 0.25 }
        MeterBar { objectName: "meter_sliver"; anchors.left: parent.left; width: 300; height: 12; fraction: 0.001 }
        MeterBar { objectName: "meter_warning"; anchors.left: parent.left; width: 300; height: 12; fraction: 0.8; warning: true }

        Caption { text: "Separator" }
        Separator { objectName: "separator"; width: column.width; height: 1 }

        Caption { text: "DiskVerdictLine: fits, does not fit, pending" }
        DiskVerdictLine {
            objectName: "verdict_fits"; width: column.width
            sufficient_text: page.sufficient_text; insufficient_text: page.insufficient_text
            plan: Fixture.plan({ reason_text: "", fits: true, missing_text: "" })
        }
        DiskVerdictLine {
            objectName: "verdict_short"; width: column.width
            sufficient_text: page.sufficient_text; insufficient_text: page.insufficient_text
            plan: Fixture.plan({ reason_text: "", fits: false, missing_text: page.missing })
        }
        DiskVerdictLine {
            objectName: "verdict_pending"; width: column.width; pending: true
            sufficient_text: page.sufficient_text; insufficient_text: page.insufficient_text
            plan: Fixture.plan({ reason_text: "", fits: false, missing_text: page.missing })
        }

        Caption { text: "PathBox: short, overflowing" }
        PathBox { objectName: "path_short"; anchors.left: parent.left; width: 360; path: page.path_short }
        PathBox { objectName: "path_long"; anchors.left: parent.left; width: 360; path: page.path_long }

        Caption { text: "BusyLine, SettingsButton" }
        BusyLine { objectName: "busy"; text: page.busy_text; anchors.left: parent.left }
        SettingsButton { objectName: "settings"; width: 32; height: 32; accessible_name: page.settings_name
                         anchors.left: parent.left }

        Caption { text: "TabButton: selected with the focus ring, at rest" }
        Column {
            anchors.left: parent.left
            spacing: 4
            Repeater {
                model: page.tabs
                TabButton {
                    required property string modelData
                    required property int index
                    objectName: "tab_" + index
                    width: 176
                    text: modelData
                    selected: index === 0
                    show_focus: index === 0
                }
            }
        }

        Caption { text: "TwoPartSentence: failed, with a detail line" }
        TwoPartSentence {
            objectName: "sentence"; width: column.width
            status: Fixture.status({ message: page.message, state: 7, failure_detail: page.detail })
        }
    }
}
