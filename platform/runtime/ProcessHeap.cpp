/*
 * Caps glibc's malloc at two arenas for the whole process.
 */
#include "platform/runtime/ProcessHeap.h"

#include <malloc.h>

namespace korvalinth::runtime {

void keepHeapArenasFew() { mallopt(M_ARENA_MAX, 2); }

}  // namespace korvalinth::runtime
