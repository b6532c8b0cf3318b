.pragma library

// The two permissions hosting needs, as both permission views show them.
const screenRecording = {
    key: "screenRecording",
    icon: "rectangle.on.rectangle",
    title: "Screen Recording",
    detail: "Required to share this computer's display with the remote controller.",
    hint: "Required to share this computer's display"
}
const accessibility = {
    key: "accessibility",
    icon: "hand.tap",
    title: "Accessibility",
    detail: "Required to inject remote mouse and keyboard events into the desktop.",
    hint: "Required to inject remote mouse and keyboard events"
}
const all = [screenRecording, accessibility]

function granted(monitor, permission) {
    return !!monitor && String(monitor[permission.key]) === "granted"
}

// Why this session can never grant `permission`; "" while the user can.
function limit(monitor, permission) {
    const text = monitor ? monitor[permission.key + "Limit"] : undefined
    return text ? String(text) : ""
}

// "Grant": ask the desktop, open its settings soon after, and poll the statuses.
function request(monitor, permission) {
    if (!monitor) return
    if (permission.key === "accessibility") {
        monitor.requestAccessibility()
    } else {
        monitor.openScreenRecordingSettingsSoon()
        monitor.startPolling()
    }
}

function openSettings(monitor, permission) {
    if (!monitor) return
    if (permission.key === "accessibility") monitor.openAccessibilitySettings()
    else monitor.openScreenRecordingSettings()
}
