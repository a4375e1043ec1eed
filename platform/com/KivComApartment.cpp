#include "platform/com/KivComApartment.h"

#include "platform/KivMessageWindow.h"

namespace KivCom {

bool KivComAttachApartmentQueue()
{
    auto queue = KivPlatform::MessageQueue::Current();
    return queue && !queue->IsClosed();
}

size_t KivComPumpWaitingMessages()
{
    auto queue = KivPlatform::MessageQueue::CurrentIfAny();
    if (!queue)
        return 0;
    size_t n = 0;
    KivPlatform::Message m;
    while (!queue->QuitRequested() && KivPlatform::PeekNextMessage(m)) {
        if (m.quit) {
            // A quit posted from another thread just now: leave it queued
            // for the caller's loop instead of dropping it here.
            queue->PostQuit(m.code);
            break;
        }
        KivPlatform::DispatchWindowMessage(m);
        ++n;
    }
    return n;
}

} // namespace KivCom
