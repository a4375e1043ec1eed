// The message side of a single-threaded apartment. The apartment's thread
// owns a message queue (the platform layer's per-thread queue); windows it
// creates get their messages there, and its host runs the platform pump
// (KivPlatform::GetNextMessage + DispatchWindowMessage until
// PostQuitToCurrentThread, or polls CurrentQueueFd()) so that work posted
// from other threads, events among it, runs on the apartment's thread.
#pragma once

#include <cstddef>

namespace KivCom {

// Gives the calling thread its message queue (kept for the thread's life);
// false when none could be made or the thread's queue is closed.
bool KivComAttachApartmentQueue();

// Dispatches every message waiting in the calling thread's queue without
// blocking and returns how many ran; stops at a quit request, which it
// leaves to the caller's own loop (answered through QuitRequested()).
size_t KivComPumpWaitingMessages();

} // namespace KivCom
