// The hooks that turn responses to an outbound call into tone events: the
// ring-back tone from provisional responses, the busy tone from 486 and 480.
#pragma once

namespace KivPhoneSDK {

class CDialRing {
public:
    virtual ~CDialRing() = default;

    // 180 starts the ring tone, 183 ends it; other statuses do nothing.
    void OnProvisional(int statusCode, const char* reason);

protected:
    virtual void OnRingToneStarted() = 0;
    virtual void OnRingToneEnded() = 0;
};

class CBusyRing {
public:
    virtual ~CBusyRing() = default;

    // 486 or 480 turns the busy tone on (once, until Stop).
    void OnFinal(int line, int statusCode, const char* reason, const char* contact);
    // Turns the busy tone off when it is on.
    void Stop(int line);
    bool IsBusyToneOn() const { return busyOn_; }

protected:
    virtual void OnBusyToneStarted() = 0;
    virtual void OnBusyToneEnded() = 0;

private:
    bool busyOn_ = false;
};

} // namespace KivPhoneSDK
