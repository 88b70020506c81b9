#pragma once
// Gives the allocator's free memory back to the system: after work that
// held much memory for a moment (a large answer, an export built whole),
// which the allocator would otherwise keep at the peak of many at once.
namespace platform {

// One trim at a time: a call while one runs has that thread trim once more
// after it, so that the last of a burst is given back too. Takes a few
// milliseconds with a large heap: for rare, heavy work only.
void ReturnFreeMemory();

}  // namespace platform
