// The recording body of a call: the multipart layout with the two-stream SDP
// and the metadata XML, fresh ids per body, the parties taken from their
// addresses, escaping of hostile texts and the refused inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sip/recording/RecordingMetadata.h"
#include "syslib/KivSettings.h"

using namespace KivPhoneSDK;
using KivSystemLib::CKivSettings;

namespace {

// Builds recording bodies with CRecordingMetadata and checks them against a literal text, by
// pattern and through an XML reader. FixedSource makes ids, labels and time predictable where the
// exact text matters; elsewhere the default source is used and the values are compared with each
// other. Labels tie an SDP stream to its entry in the XML, and stream ids tie a participant to its
// stream, so several tests follow these links. The RecordingBody fixture sets the namespace of the
// extension data before a test and withdraws it afterwards.
std::string S(const CKivString& s) { return s.GetText(); }

// Numbers ids and labels in the order they are asked for, at a fixed time.
class FixedSource : public CRecordingIdSource {
public:
    // Ids and labels count separately, so a body takes id-1 to id-5 and label-1 to label-2
    // whatever the order in which the two kinds are requested.
    CKivString NewId() override { return Text("id", ++ids_); }
    CKivString NewLabel() override { return Text("label", ++labels_); }
    CKivString LocalTime() override { return "2026-12-21T10:20:30"; }

private:
    static CKivString Text(const char* prefix, int n) {
        CKivString t;
        t.Format("%s-%d", prefix, n);
        return t;
    }
    // Last number given out. A new source starts over, so the first id asked of it is id-1.
    int ids_ = 0;
    int labels_ = 0;
};

// The two lists pair up by position: payload 0 belongs to PCMU/8000 and 8 to PCMA/8000, which is
// how the a=rtpmap lines of the golden body come out.
CAudioCodecList Audio() {
    CKivStringList payloads, rtpmaps;
    for (const char* p : {"0", "8"}) payloads.AddTail(p);
    for (const char* r : {"PCMU/8000", "PCMA/8000"}) rtpmaps.AddTail(r);
    CAudioCodecList audio;
    audio.SetLists(payloads, rtpmaps);
    return audio;
}

// Every value of a=label, in order.
std::vector<std::string> SdpLabels(const std::string& body) {
    std::vector<std::string> labels;
    // The capture stops at the CR and the CR LF must follow, so a label line with another ending
    // is not collected and the comparisons fail.
    const std::regex re("a=label:([^\r]*)\r\n");
    // The default-constructed iterator marks the end of the matches. Element 1 is the captured
    // label without the text around it.
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) labels.push_back((*it)[1]);
    return labels;
}

// Every value of <label>, in order.
std::vector<std::string> XmlLabels(const std::string& body) {
    std::vector<std::string> labels;
    const std::regex re("<label>([^<]*)</label>");
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it) labels.push_back((*it)[1]);
    return labels;
}

class RecordingBody : public ::testing::Test {
protected:
    void SetUp() override { CKivSettings::SetOverride(kRecordingExtensionNamespaceKey, "urn:example:ext"); }
    // Passing nullopt removes the override, so the test namespace does not carry over into later
    // tests.
    void TearDown() override { CKivSettings::SetOverride(kRecordingExtensionNamespaceKey, std::nullopt); }
};

} // namespace

TEST_F(RecordingBody, GoldenMultipartBody) {
    CRecordingMetadata meta;
    FixedSource source;
    // Must come before the build, which draws the ids: id-1 for the session, id-2 and id-3 for the
    // caller and its stream, id-4 and id-5 for the callee and its stream.
    meta.SetIdSource(&source);
    CKivString body;
    // The caller has no port and gets 5060 in its address of record, while the callee keeps 5070.
    // The names come from the user parts, so the display name "Alice" does not appear in the body.
    ASSERT_TRUE(meta.BuildCallBody("\"Alice\" <sip:alice@example.com>", "sip:bob@example.org:5070", "rec call",
                                   "192.0.2.10", 40000, Audio(), body));
    // The SDP session id does not come from the source above, so it is read back. In the first
    // body the version equals the session id, which is why the o= line shows it twice.
    const std::string sid = S(meta.GetSdpBuilder().GetSessionIdText());
    // The two audio streams use the given port and the next one, 40000 and 40001. Their labels
    // must return in the stream elements, and the send value of a participant must be the id of
    // its stream, id-3 or id-5.
    const std::string expected =
        "--unique-boundary-1\r\n"
        "Content-Type: application/sdp\r\n"
        "\r\n"
        "v=0\r\n"
        "o=alice " + sid + " " + sid + " IN IP4 192.0.2.10\r\n"
        "s=rec call\r\n"
        "c=IN IP4 192.0.2.10\r\n"
        "t=0 0\r\n"
        "m=audio 40000 RTP/AVP 0 8\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=sendonly\r\n"
        "a=label:label-1\r\n"
        "m=audio 40001 RTP/AVP 0 8\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=rtpmap:8 PCMA/8000\r\n"
        "a=sendonly\r\n"
        "a=label:label-2\r\n"
        "\r\n"
        "--unique-boundary-1\r\n"
        "Content-Type: application/rs-metadata+xml\r\n"
        "Content-Disposition: recording-session\r\n"
        "\r\n"
        "<?xml version='1.0' encoding='UTF-8'?>"
        "<recording xmlns='urn:ietf:params:xml:ns:recording'>"
        "<datamode>complete</datamode>"
        "<session id=\"id-1\"><associate-time>2026-12-21T10:20:30</associate-time></session>"
        "<participant id=\"id-2\" session=\"id-1\">"
        "<nameID aor=\"sip:alice@example.com:5060\"><name>alice</name></nameID>"
        "<send>id-3</send><associate-time>2026-12-21T10:20:30</associate-time>"
        "<extensiondata xmlns:apkt=\"urn:example:ext\"><apkt:callingParty>true</apkt:callingParty></extensiondata>"
        "</participant>"
        "<participant id=\"id-4\" session=\"id-1\">"
        "<nameID aor=\"sip:bob@example.org:5070\"><name>bob</name></nameID>"
        "<send>id-5</send><associate-time>2026-12-21T10:20:30</associate-time>"
        "<extensiondata xmlns:apkt=\"urn:example:ext\"><apkt:callingParty>false</apkt:callingParty></extensiondata>"
        "</participant>"
        "<stream id=\"id-3\" session=\"id-1\"><label>label-1</label><mode>separate</mode>"
        "<associate-time>2026-12-21T10:20:30</associate-time></stream>"
        "<stream id=\"id-5\" session=\"id-1\"><label>label-2</label><mode>separate</mode>"
        "<associate-time>2026-12-21T10:20:30</associate-time></stream>"
        "</recording>\r\n"
        "--unique-boundary-1--\r\n";
    EXPECT_EQ(S(body), expected);
    // The boundary named here has to be the one written after the dashes in the body, or a
    // receiver could not split the parts.
    EXPECT_EQ(S(kRecordingContentType), "multipart/mixed; boundary=unique-boundary-1");
}

// Two bodies from one object: every id and label is new, the SDP keeps its
// session id and raises its version by one; the labels of the SDP and of the
// metadata agree in each body.
TEST_F(RecordingBody, EachBodyHasFreshIdsAndTheSameSdpSession) {
    CRecordingMetadata meta;
    CKivString first, second;
    ASSERT_TRUE(meta.BuildCallBody("sip:alice@example.com", "sip:bob@example.org", "", "192.0.2.10", 40000,
                                   Audio(), first));
    // Session id and version are noted after the first build, since the second build moves the
    // version on.
    const std::string sid = S(meta.GetSdpBuilder().GetSessionIdText());
    const uint32_t version = meta.GetSdpBuilder().GetVersion();
    // The set drops duplicates, so its size shows whether an id was repeated; the vector keeps the
    // order, so entries 0 and 1 belong to the first body and 2 and 3 to the second.
    std::set<std::string> ids;
    std::vector<std::string> labels;
    // The getters describe the body built last, so this has to run after each build and before the
    // next.
    auto collect = [&] {
        for (const CKivString* id : {&meta.GetSessionId(), &meta.GetParticipantId(0), &meta.GetParticipantId(1),
                                     &meta.GetStreamId(0), &meta.GetStreamId(1)}) {
            // The whole id must match: an optional minus sign, decimal digits, further digits or
            // lower-case hex letters, and a closing "==".
            EXPECT_TRUE(std::regex_match(S(*id), std::regex("-?[0-9]+[0-9a-f]+=="))) << S(*id);
            ids.insert(S(*id));
        }
        labels.push_back(S(meta.GetLabel(0)));
        labels.push_back(S(meta.GetLabel(1)));
    };
    collect();
    // The real time is used here, so the test checks the shape of the time and not its value.
    EXPECT_TRUE(std::regex_search(S(first), std::regex("<session id=\"[^\"]+\"><associate-time>"
                                                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                                       "</associate-time></session>")));
    EXPECT_EQ(SdpLabels(S(first)), XmlLabels(S(first)));
    // Comparing with the getters as well catches the case where the SDP and the XML agree with
    // each other but not with the object.
    EXPECT_EQ(SdpLabels(S(first)), (std::vector<std::string>{labels[0], labels[1]}));

    ASSERT_TRUE(meta.BuildCallBody("sip:alice@example.com", "sip:bob@example.org", "", "192.0.2.10", 40000,
                                   Audio(), second));
    collect();
    // Two bodies with five ids each: one session, two participants and two streams. A repeat
    // within a body or between the two would make the set smaller than 10.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), 4u);
    EXPECT_EQ(SdpLabels(S(second)), XmlLabels(S(second)));
    EXPECT_EQ(SdpLabels(S(second)), (std::vector<std::string>{labels[2], labels[3]}));
    EXPECT_EQ(S(meta.GetSdpBuilder().GetSessionIdText()), sid);
    EXPECT_EQ(meta.GetSdpBuilder().GetVersion(), version + 1);
    // The new version must have reached the text too, not just the builder.
    EXPECT_NE(S(second).find("o=alice " + sid + " " + std::to_string(version + 1) + " IN IP4"),
              std::string::npos);
    // Each participant's send-stream is its stream.
    EXPECT_NE(S(second).find("<send>" + S(meta.GetStreamId(1)) + "</send>"), std::string::npos);
    EXPECT_NE(S(second).find("<stream id=\"" + S(meta.GetStreamId(1)) + "\""), std::string::npos);
}

TEST(RecordingParticipant, FromAddress) {
    // A missing port becomes 5060 and a missing scheme becomes sip:, while a given port is kept
    // and parameters such as transport are left out.
    const struct {
        const char* uri;
        const char* name;
        const char* aor;
    } cases[] = {
        {"sip:alice@example.com", "alice", "sip:alice@example.com:5060"},
        {"\"Alice A\" <sip:alice@example.com:5070;transport=udp>", "alice", "sip:alice@example.com:5070"},
        {"carol@192.0.2.7", "carol", "sip:carol@192.0.2.7:5060"},
        // Addresses that do not parse name the party "admin"; with no host
        // there is no address of record to write.
        {"", "admin", ""},
        {"<sip:alice@example.com", "admin", ""},
        {"sip:alice@example.com:99999", "admin", ""},
        {"sip:alice@example.com\r\nX: y", "admin", ""},
    };
    for (const auto& c : cases) {
        const SRecordingParticipant p = CRecordingMetadata::MakeParticipant(c.uri);
        EXPECT_EQ(S(p.name), c.name) << c.uri;
        EXPECT_EQ(S(p.aor), c.aor) << c.uri;
    }
}

TEST_F(RecordingBody, UnparsableCallerIsAdminInSdpAndMetadata) {
    CRecordingMetadata meta;
    CKivString body;
    // The address lacks its closing bracket, yet the body is still built. The fallback name must
    // reach the SDP origin as well as the metadata, and the callee keeps its own name.
    ASSERT_TRUE(meta.BuildCallBody("<sip:broken", "sip:bob@example.org", "", "192.0.2.10", 40000, Audio(), body));
    EXPECT_NE(S(body).find("o=admin "), std::string::npos);
    EXPECT_NE(S(body).find("<name>admin</name>"), std::string::npos);
    EXPECT_NE(S(body).find("<name>bob</name>"), std::string::npos);
}

// Names, addresses, the namespace setting and a custom extension text are
// all written as character data, never as markup.
TEST_F(RecordingBody, HostileTextsAreEscaped) {
    // Replaces the value set by the fixture; TearDown withdraws this one in the same way.
    CKivSettings::SetOverride(kRecordingExtensionNamespaceKey, "urn:x\"><evil/>");
    CRecordingMetadata meta;
    FixedSource source;
    meta.SetIdSource(&source);
    CKivString body;
    // BuildBody takes names and addresses as they are, whereas BuildCallBody derives them from one
    // address, so these texts arrive at the XML writer unchanged.
    ASSERT_TRUE(meta.BuildBody("</name><evil a='1'>&amp;", "sip:\"x\"@h", "b&b", "sip:b@h", "o", "s", "sendonly",
                               "192.0.2.10", "192.0.2.10", 40000, Audio(), body));
    const std::string text = S(body);
    // The input already contains "&amp;" and comes out as "&amp;amp;". Escaping it again is what
    // lets a reader get back the exact text that went in.
    EXPECT_NE(text.find("<name>&lt;/name&gt;&lt;evil a=&apos;1&apos;&gt;&amp;amp;</name>"), std::string::npos);
    EXPECT_NE(text.find("<nameID aor=\"sip:&quot;x&quot;@h\">"), std::string::npos);
    EXPECT_NE(text.find("<name>b&amp;b</name>"), std::string::npos);
    EXPECT_NE(text.find("xmlns:apkt=\"urn:x&quot;&gt;&lt;evil/&gt;\""), std::string::npos);
    // Covers the whole body, so an unescaped copy in a place not searched above would also be
    // found.
    EXPECT_EQ(text.find("<evil"), std::string::npos);

    // The custom extension text replaces the built-in extension data.
    meta.SetCustomExtension("<x>'&'</x>");
    CKivString metadata;
    ASSERT_TRUE(meta.BuildMetadata("a", "sip:a@h", "b", "sip:b@h", metadata));
    EXPECT_NE(S(metadata).find("</send><associate-time>2026-12-21T10:20:30</associate-time>"
                               "&lt;x&gt;&apos;&amp;&apos;&lt;/x&gt;</participant>"),
              std::string::npos);
    EXPECT_EQ(S(metadata).find("extensiondata"), std::string::npos);

    EXPECT_EQ(S(CRecordingMetadata::EscapeXml("a&<>\"'z")), "a&amp;&lt;&gt;&quot;&apos;z");
}

// A real XML reader gives back exactly the hostile names and addresses that
// went in, and finds the two participants and two streams of the document.
TEST_F(RecordingBody, HostileTextsRoundTripThroughAnXmlReader) {
    // The texts imitate a closing tag, the end of a CDATA section, a comment, a processing
    // instruction and a character reference, each of which would change the document if written as
    // markup.
    const std::string names[2] = {"a<b>&c\"d'e</name>", "]]><!-- x --><?pi?>&#x41;"};
    const std::string aors[2] = {"sip:\"q\"@h'><x", "sip:b@h&amp;"};
    CRecordingMetadata meta;
    CKivString metadata;
    // Without the multipart headers the text starts at the XML declaration, so the file can be
    // parsed as it stands.
    meta.SetMultipartHeaders(false);
    meta.SetCustomExtension("<ext attr=\"1\">text</ext>");
    ASSERT_TRUE(meta.BuildMetadata(names[0].c_str(), aors[0].c_str(), names[1].c_str(), aors[1].c_str(), metadata));

    const std::string path = std::string(::testing::TempDir()) + "recording_metadata.xml";
    // The unnamed stream is destroyed at the end of this statement, which writes out and closes
    // the file before the reader opens it.
    std::ofstream(path) << S(metadata);
    // Prints the address, name and extension text of each participant, then the number of streams.
    // The last child must be a text node: had the extension become an element, reading its data
    // would raise an error and the script would fail.
    const std::string command =
        "/usr/bin/python3 -c \"import sys, xml.dom.minidom as m\n"
        "d = m.parse(sys.argv[1])\n"
        "for p in d.getElementsByTagName('participant'):\n"
        "  n = p.getElementsByTagName('nameID')[0]\n"
        "  print(n.getAttribute('aor'))\n"
        "  print(n.getElementsByTagName('name')[0].firstChild.data)\n"
        "  print(p.lastChild.data)\n"
        "print(len(d.getElementsByTagName('stream')))\" " + path;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // Runs after the output has been read to its end. A document that does not parse gives a
    // non-zero exit status, and the collected output is shown with the failure.
    ASSERT_EQ(pclose(pipe), 0) << out;
    std::remove(path.c_str());

    const std::string extension = "<ext attr=\"1\">text</ext>";
    const std::string expected = aors[0] + "\n" + names[0] + "\n" + extension + "\n" + aors[1] + "\n" + names[1] +
                                 "\n" + extension + "\n2\n";
    EXPECT_EQ(out, expected);
}

// The other forms of the metadata part, kept for a caller that sets them.
TEST_F(RecordingBody, MetadataAlternatives) {
    CRecordingMetadata meta;
    FixedSource source;
    meta.SetIdSource(&source);
    meta.SetDataModeComplete(false);
    // Turns the associate-time elements into disassociate-time, in the session as well as in the
    // participants.
    meta.SetAssociation(false);
    meta.SetMultipartHeaders(false);
    meta.SetExtensionData(false);
    CKivString metadata;
    ASSERT_TRUE(meta.BuildMetadata("a", "sip:a@h", "b", "sip:b@h", metadata));
    const std::string text = S(metadata);
    EXPECT_EQ(text.rfind("<?xml version='1.0' encoding='UTF-8'?>", 0), 0u);
    EXPECT_NE(text.find("<datamode>partial</datamode>"), std::string::npos);
    EXPECT_NE(text.find("<session id=\"id-1\"><disassociate-time>2026-12-21T10:20:30</disassociate-time>"
                        "</session>"),
              std::string::npos);
    EXPECT_NE(text.find("<send>id-3</send><disassociate-time>2026-12-21T10:20:30</disassociate-time>"
                        "</participant>"),
              std::string::npos);
    EXPECT_EQ(text.find("unique-boundary"), std::string::npos);
    // 12 is the length of "</recording>", so nothing may follow the closing tag, not even a CR LF.
    EXPECT_EQ(text.substr(text.size() - 12), "</recording>");

    // A body resets every flag first.
    CKivString body;
    // Reuses the object whose switches were turned off above, so defaults in the result show that
    // they were reset.
    ASSERT_TRUE(meta.BuildBody("a", "sip:a@h", "b", "sip:b@h", "o", "s", "sendonly", "192.0.2.10", "192.0.2.10",
                               40000, Audio(), body));
    EXPECT_NE(S(body).find("<datamode>complete</datamode>"), std::string::npos);
    EXPECT_NE(S(body).find("apkt:callingParty"), std::string::npos);
    EXPECT_EQ(S(body).find("disassociate-time"), std::string::npos);
}

// Inputs that cannot make a well-formed body fail with nothing built.
TEST_F(RecordingBody, RefusedInputs) {
    // The second stream needs port + 1, so 65535 would call for 65536 and is refused. The line
    // breaks would otherwise let a name write a closing boundary and a session name add a media
    // line.
    const struct {
        const char* what;
        const char* name;
        const char* session;
        int port;
        bool emptyAudio;
    } cases[] = {
        {"line break in a name", "a\r\n--unique-boundary-1--", "s", 40000, false},
        {"line break in the session name", "a", "s\r\nm=video 1 RTP/AVP 96", 40000, false},
        {"port 0", "a", "s", 0, false},
        {"no room for the second stream", "a", "s", 65535, false},
        {"negative port", "a", "s", -2, false},
        {"no audio payloads", "a", "s", 40000, true},
    };
    for (const auto& c : cases) {
        CRecordingMetadata meta;
        // Starts with content, so an empty result shows that a refused build clears the output.
        CKivString body = "stale";
        const CAudioCodecList audio = c.emptyAudio ? CAudioCodecList() : Audio();
        EXPECT_FALSE(meta.BuildBody(c.name, "sip:a@h", "b", "sip:b@h", "o", c.session, "sendonly", "192.0.2.10",
                                    "192.0.2.10", c.port, audio, body))
            << c.what;
        EXPECT_TRUE(body.IsEmpty()) << c.what;
    }
    // The highest even port still leaves room for its pair.
    CRecordingMetadata meta;
    CKivString body;
    ASSERT_TRUE(meta.BuildBody("a", "sip:a@h", "b", "sip:b@h", "o", "s", "sendonly", "192.0.2.10", "192.0.2.10",
                               65534, Audio(), body));
    EXPECT_NE(S(body).find("m=audio 65535 RTP/AVP 0 8\r\n"), std::string::npos);
}

// Session threads build bodies at the same time: the shared counter never
// hands out one value twice.
TEST(RecordingIds, CounterIsSharedSafelyBetweenThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    // Sized before the threads start, and each thread appends to its own inner vector, so the
    // collecting itself needs no lock.
    std::vector<std::vector<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(CRecordingIdSource::NextCounter());
        });
    // All threads must have finished before their vectors are read below.
    for (auto& th : threads) th.join();
    std::set<int> all;
    for (const auto& v : seen) all.insert(v.begin(), v.end());
    // 4 threads with 2000 values each must leave 8000 distinct ones; a value handed out twice
    // would make the set smaller.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}
