#pragma once
// The per-thread recycling of coroutine frames (frame_memory.cpp).

namespace junction {

// Frees the blocks the calling thread keeps for reuse, for a worker that has
// fallen quiet.
void releaseKeptBlocks();

}  // namespace junction
