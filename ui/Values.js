.pragma library

// Optional values from the state objects arrive as undefined or null when absent.
function present(value) {
    return value !== undefined && value !== null
}

// AuthState.Phase reads as its case name; before there is one, it is "initializing".
function phaseName(phase) {
    return present(phase) && phase !== "" ? String(phase) : "initializing"
}
