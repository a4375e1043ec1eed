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
        KivPlatform::DispatchWindowMessage(m);
        ++n;
    }
    return n;
}

} // namespace KivCom
