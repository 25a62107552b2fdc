// Built without unwind tables or exceptions (CMakeLists.txt): the point of
// this file is that its one function has no unwind information.
#include "python_boundary/unwind_barrier.h"

__attribute__((noinline)) void call_behind_unwind_barrier(void (*call)(void* context), void* context) {
    call(context);
    // Code after the call keeps it from becoming a tail jump, which would leave no barrier frame on the stack.
    __asm__ volatile("");
}
