#pragma once
// Every thread the tool starts to serve (a gateway relay, the return gateway's listener, a
// storage server's release thread, a repeat-form server's connection) is detached with a
// stack size of its own: nobody joins one. Only the file reader of a send lives within
// the send that joins it.

#include <cstddef>

// Starts a detached thread with the given stack size running body(argument); 1 when it
// runs (the thread then owns `argument`), 0 when it could not be created (the caller
// still owns it).
int StartDetachedThread(void* (*body)(void*), void* argument, size_t stackSize);
