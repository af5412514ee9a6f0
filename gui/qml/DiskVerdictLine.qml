import QtQuick
import Kestrune.Windows

// Whether the extraction fits on the disk, in green or red. `plan` is the
// space plan record under its own field names: `reason_text` (a sentence
// that replaces the verdict when not empty), `fits` and `missing_text` (a
// size text such as "1.2 GB"); `reserve_only` (the need alone fits: the
// shortfall is all reserve) adds `reserve_only_text` after the verdict.
Text {
    id: line
    property planRecord plan
    property bool pending: false
    // The translated texts, set by the host.
    property string sufficient_text: ""
    property string insufficient_text: ""
    property string reserve_only_text: ""
    // The tables' "pair": two sentences joined as the language joins them.
    property string pair_text: "{} {}"

    readonly property string reason: plan.reason_text
    readonly property bool fits: plan.fits

    text: reason !== "" ? reason
        : fits ? sufficient_text
        : plan.reserve_only && reserve_only_text !== ""
            ? UiStyle.filled_text(pair_text, [UiStyle.filled_text(insufficient_text, [plan.missing_text]), reserve_only_text])
        : UiStyle.filled_text(insufficient_text, [plan.missing_text])
    // "No entries remaining" refuses nothing: it only tells.
    color: pending ? UiStyle.secondary_text
         : plan.nothing_left ? UiStyle.foreground
         : reason === "" && fits ? UiStyle.success : UiStyle.critical
    font.pixelSize: 15
    font.weight: 600
    wrapMode: Text.WordWrap
    horizontalAlignment: UiStyle.label_alignment
    // The side is UiStyle's; a host that mirrors its layout must not flip it back.
    LayoutMirroring.enabled: false
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
