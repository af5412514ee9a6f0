import QtQuick

// A column of rows of which some are optional: a row that is not visible
// takes no room, and the spacing stands only between present rows.
Column {
    spacing: 6
}
