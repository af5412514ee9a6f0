import QtQuick
import Kestrune.Ui

// One amount of the pack view's plan: the disk panel's row, bold when
// `emphasized`, red when `critical`; never dimmed.
AmountRow {
    property bool emphasized: false
    strong: emphasized
}
