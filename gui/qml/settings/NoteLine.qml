import QtQuick
import Kestrune.Ui

// The small explanation under a setting.
SettingsLine {
    font.pixelSize: UiStyle.small_font_size
    color: UiStyle.secondary_text
}
