#pragma once

namespace korvalinth::runtime {

// Bounds the number of malloc arenas. Every remote session starts streaming
// threads of its own, and each new thread can get an arena of its own; the
// memory an arena keeps after its thread ends is not given back, so a host
// that takes many sessions would grow by a few MiB a session. Call it first
// thing in main, before other threads start.
void keepHeapArenasFew();

}  // namespace korvalinth::runtime
