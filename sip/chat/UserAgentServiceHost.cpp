#include "sip/chat/UserAgentServiceHost.h"

namespace KivPhoneSDK {

#define KIV_QUEUE(call)                                                                                              \
    do {                                                                                                             \
        if (CKivUserAgentEventUI* queue = core_.GetEventQueue()) queue->call;                                       \
    } while (0)

void CUserAgentServiceHost::OnChatContactStatus(const char* contact, int status) {
    KIV_QUEUE(PostChatContactStatus(contact, status));
}
void CUserAgentServiceHost::OnChatSendMsgTextSuccess(const char* contact, const char* message, int chatNumber) {
    KIV_QUEUE(PostChatSendMsgTextSuccess(contact, message, chatNumber));
}
void CUserAgentServiceHost::OnChatSendMsgTextFail(const char* contact, int statusCode, const char* reason,
                                                  const char* message, int chatNumber) {
    KIV_QUEUE(PostChatSendMsgTextFail(contact, statusCode, reason, message, chatNumber));
}
void CUserAgentServiceHost::OnChatSendMsgTypingSuccess(const char* contact, int chatNumber) {
    KIV_QUEUE(PostChatSendMsgTypingSuccess(contact, chatNumber));
}
void CUserAgentServiceHost::OnChatSendMsgTypingFail(const char* contact, int statusCode, const char* reason,
                                                    int chatNumber) {
    KIV_QUEUE(PostChatSendMsgTypingFail(contact, statusCode, reason, chatNumber));
}
void CUserAgentServiceHost::OnChatRecvMsgText(const char* contact, const char* message, bool flag) {
    KIV_QUEUE(PostChatRecvMsgText(contact, message, flag));
}
void CUserAgentServiceHost::OnChatRecvMsgTypingStart(const char* contact) {
    KIV_QUEUE(PostChatRecvMsgTypingStart(contact));
}
void CUserAgentServiceHost::OnChatRecvMsgTypingStop(const char* contact) {
    KIV_QUEUE(PostChatRecvMsgTypingStop(contact));
}
void CUserAgentServiceHost::OnBusyLampSubscribeSuccess(const char* contact) {
    KIV_QUEUE(PostBusyLampSubscribeSuccess(contact));
}
void CUserAgentServiceHost::OnBusyLampSubscribeFailed(const char* contact, int statusCode, const char* reason) {
    KIV_QUEUE(PostBusyLampSubscribeFailed(contact, statusCode, reason));
}
void CUserAgentServiceHost::OnBusyLampContactStatus(const char* contact, int status) {
    KIV_QUEUE(PostBusyLampContactStatus(contact, status));
}

#undef KIV_QUEUE

} // namespace KivPhoneSDK
