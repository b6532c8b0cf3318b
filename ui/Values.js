.pragma library

// Optional values from the state objects arrive as undefined or null when absent.
function present(value) {
    return value !== undefined && value !== null
}

// AuthState.Phase by name, whether it arrives as its name or its position.
var phases = ["initializing", "loggedOut", "loggingIn", "loggedIn"]
function phaseName(phase) {
    if (typeof phase === "number") return phases[phase] || "initializing"
    return present(phase) && phase !== "" ? String(phase) : "initializing"
}
