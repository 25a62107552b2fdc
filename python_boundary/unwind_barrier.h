#pragma once

// Runs call(context) in a frame that carries no unwind information. A forced
// unwind that starts inside the call (Python 3.13 ends a daemon thread with
// pthread_exit when it asks for the interpreter lock back during
// finalization) finds no way through that frame and ends the thread there:
// the frames above it are abandoned, not unwound. The frames below it must let
// that unwind through: no noexcept function and no catch-all handler between
// the barrier and the C API. A C++ exception must never leave `call`: it could
// not cross the barrier either, and would terminate.
void call_behind_unwind_barrier(void (*call)(void* context), void* context);
