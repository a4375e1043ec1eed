// A call object for bookkeeping tests: it records what is done to it in a
// shared journal, including its own destruction.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sip/call/CallObject.h"

namespace KivTest {

using KivPhoneSDK::CCallObject;
using KivPhoneSDK::CKivString;

class FakeCall : public CCallObject {
public:
    FakeCall(std::vector<std::string>* journal, std::string name, int line)
        : journal_(journal), name_(std::move(name)), line_(line) {}
    ~FakeCall() override { Note("deleted"); }

    int GetLine() const override { return line_; }
    const CKivString& GetCallId() const override { return callId; }
    int GetDialogState() const override { return dialogState; }
    bool IsMediaConnected() const override { return mediaConnected; }
    void Abort() override { Note("aborted"); }
    void OnSecondStep() override {
        Note("step");
        if (onStep) onStep();
    }

    const std::string& Name() const { return name_; }

    CKivString callId;
    int dialogState = 0;
    bool mediaConnected = false;
    std::function<void()> onStep;

private:
    void Note(const char* what) {
        if (journal_) journal_->push_back(name_ + " " + what);
    }

    std::vector<std::string>* journal_;
    std::string name_;
    int line_;
};

// Makes FakeCalls named "idle1", "idle2"... (line -1) or "call1"... (a line).
class FakeCallFactory : public KivPhoneSDK::CCallFactory {
public:
    explicit FakeCallFactory(std::vector<std::string>* journal) : journal_(journal) {}
    CCallObject* CreateCall(int line) override {
        ++made;
        last = new FakeCall(journal_, (line < 0 ? "idle" : "call") + std::to_string(made), line);
        return last;
    }
    int made = 0;
    FakeCall* last = nullptr;

private:
    std::vector<std::string>* journal_;
};

} // namespace KivTest
