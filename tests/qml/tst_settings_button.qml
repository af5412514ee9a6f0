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

        function test_click() {
            mouseClick(gear, 16, 16)
            compare(host.clicks, 1)
        }
    }
}
