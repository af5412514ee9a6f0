import QtQuick
import QtTest
import Kestrune.Ui

Item {
    id: host
    width: 200
    height: 100
    property int clicks: 0
    property var passed: []
    focus: true
    Keys.onPressed: (event) => { host.passed.push(event.key); event.accepted = true }

    SettingsButton {
        id: gear
        width: 32
        height: 32
        accessible_name: test_language.texts().settings_button
        onClicked: host.clicks += 1
    }

    TestCase {
        name: "SettingsButton"
        when: windowShown

        function init() {
            host.clicks = 0
            host.passed = []
            gear.forceActiveFocus()
        }

        function test_accessible() {
            compare(gear.Accessible.role, Accessible.Button)
            compare(gear.Accessible.name, "Settings")
        }

        function test_keys_data() {
            return [
                { tag: "Return", key: Qt.Key_Return, clicks: 1, passed: [] },
                { tag: "Space", key: Qt.Key_Space, clicks: 1, passed: [] },
                { tag: "Escape", key: Qt.Key_Escape, clicks: 0, passed: [Qt.Key_Escape] },
                { tag: "a letter", key: Qt.Key_A, clicks: 0, passed: [Qt.Key_A] },
            ]
        }
        function test_keys(data) {
            verify(gear.activeFocus)
            keyClick(data.key)
            compare(host.clicks, data.clicks)
            compare(host.passed, data.passed)
        }

        function near(actual, c) {
            const eps = 0.5 / 255
            return Math.abs(actual.r - c[0] / 255) < eps && Math.abs(actual.g - c[1] / 255) < eps
                && Math.abs(actual.b - c[2] / 255) < eps && Math.abs(actual.a - c[3] / 255) < eps
        }

        function test_hover_and_press_data() {
            return [
                { tag: "light", scheme: 2, hover: [0, 0, 0, 20], press: [0, 0, 0, 26] },
                { tag: "dark", scheme: 1, hover: [255, 255, 255, 31], press: [255, 255, 255, 31] },
            ]
        }
        function test_hover_and_press(data) {
            UiStyle.color_scheme = data.scheme
            mouseMove(gear, 16, 16)
            verify(near(gear.background.color, data.hover), "hover: " + gear.background.color)
            mousePress(gear, 16, 16)
            verify(near(gear.background.color, data.press), "pressed: " + gear.background.color)
            mouseRelease(gear, 16, 16)
            compare(host.clicks, 1)
            UiStyle.color_scheme = 1
        }

        function test_focus_ring() {
            compare(gear.background.border.width, 2)
            host.forceActiveFocus()
            compare(gear.background.border.width, 0)
        }

        function test_click() {
            mouseClick(gear, 16, 16)
            compare(host.clicks, 1)
        }
    }
}
