import QtQuick
import Kestrune.Ui
import Kestrune.Windows

// A run's progress block as the windows show it: SpaceStatus, with its bar
// presented to assistive tools as a progress bar from 0 to 100 named by the
// run's title and described by the amount done. The names of the range are
// those gui/qt/range_accessible.cpp reads.
Item {
    id: block
    property statusRecord status
    readonly property alias space: space
    readonly property alias bar_face: bar_face

    implicitWidth: space.implicitWidth
    implicitHeight: space.implicitHeight

    SpaceStatus {
        id: space
        width: block.width
        status: block.status
    }
    Item {
        id: bar_face
        x: space.bar.x
        y: space.bar.y
        width: space.bar.width
        height: space.bar.height
        readonly property real minimumValue: 0
        readonly property real maximumValue: 100
        readonly property real value: Math.min(Math.max(block.status.fraction, 0), 1) * 100
        Accessible.role: Accessible.ProgressBar
        Accessible.name: block.status.title
        Accessible.description: block.status.bytes_text
    }
}
