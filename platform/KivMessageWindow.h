// Message-only windows and the pump of the thread that owns them.
//
// A window is an entry in a process-wide table: an id that is never reused,
// a procedure, a user pointer and the queue of the thread that created it.
// Any thread may post to a window; the message goes to the owner's queue and
// the procedure runs only when the owner pumps (GetNextMessage /
// PeekNextMessage, then DispatchWindowMessage). Posting to a destroyed
// window answers Closed; messages still queued for it are discarded.
//
// A host program can fold the pump into its own loop: poll CurrentQueueFd()
// for reading, then PeekNextMessage + DispatchWindowMessage until empty.
#pragma once

#include <cstdint>

#include "platform/KivMessageQueue.h"

namespace KivPlatform {

using WindowId = uint64_t;  // 0 is never a window

using WindowProc = void (*)(WindowId window, uint32_t code, uint64_t wparam, uint64_t lparam,
                            void* userData);

// Creates a window owned by the calling thread; 0 when proc is null.
WindowId CreateMessageWindow(WindowProc proc, void* userData);
// Destroys a window and discards its queued messages; false when it does
// not exist. Call it on the owner thread: from another thread it cannot stop
// a procedure call that the owner has already begun.
bool DestroyMessageWindow(WindowId window);
// True while the window exists.
bool IsMessageWindow(WindowId window);

// Posts to a window from any thread. Not Ok: nothing was queued and the
// message's contents still belong to the caller.
PostResult PostWindowMessage(WindowId window, uint32_t code, uint64_t wparam, uint64_t lparam,
                             void (*discard)(const Message&) = nullptr);

// The pump of the calling thread (its current queue).
// Blocks until a message arrives; false when it was the quit request.
bool GetNextMessage(Message& out);
// Takes a waiting message without blocking (for that window only when
// window is not 0); false when there is none.
bool PeekNextMessage(Message& out, WindowId window = 0);
// Blocks up to timeoutMs real milliseconds (-1: no limit) for a message;
// true when one is waiting.
bool WaitForMessage(int timeoutMs);
// Runs the window procedure of the message's window on the calling thread;
// a message for a destroyed window, another thread's window or no window is
// discarded instead.
void DispatchWindowMessage(const Message& message);
// Asks the calling thread's pump to end: GetNextMessage answers false.
void PostQuitToCurrentThread();
// The calling thread's queue descriptor, readable while messages wait.
int CurrentQueueFd();

} // namespace KivPlatform
