import QtQuick

// Whether the extraction fits on the disk, in green or red. `plan` carries
// the plan's finished texts: `message` (replaces the standard verdict when
// not empty), `fits` and `missing` (a size text such as "1.2 GB").
Text {
    id: line
    property var plan: ({ message: "", fits: true, missing: "" })
    property bool pending: false
    // The translated texts, set by the host.
    property string sufficient_text: "Sufficient disk space"
    property string insufficient_text: "Insufficient disk space. {} more is required."

    text: plan.message !== "" ? plan.message
        : plan.fits ? sufficient_text
        : insufficient_text.replace("{}", plan.missing)
    color: pending ? UiStyle.secondary_text
         : plan.message !== "" ? UiStyle.critical
         : plan.fits ? UiStyle.success : UiStyle.critical
    font.pixelSize: 15
    font.weight: 600
    wrapMode: Text.WordWrap
    horizontalAlignment: UiStyle.label_alignment
    // The side is UiStyle's; a host that mirrors its layout must not flip it back.
    LayoutMirroring.enabled: false
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
