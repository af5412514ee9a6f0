import QtQuick
import Kestrune.Ui

// A section's title on a settings page.
SettingsLine {
    font.weight: 600
}
