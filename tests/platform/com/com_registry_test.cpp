// The registration store's file format, its merged class view, locked
// atomic updates, and registration scripts run against it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/com/KivComRegistrar.h"
#include "platform/com/KivComRegistry.h"

using namespace KivCom;

namespace {

// A file that cannot be opened reads as an empty string, so tests that must tell a missing store
// from an empty one open an ifstream themselves and check good().
std::string ReadAll(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole file directly, bypassing the store's own update path, which lets a test plant
// text the store would not write itself. The parent folder must already exist.
void WriteAll(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
}

// Points both stores into a fresh temporary folder for the test.
class ComStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/kiv-com-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // mkdtemp creates the folder for its owner alone. The permission test drops to another
        // user who must still pass through here, so that the refusal comes from its locked
        // subfolder and not from this one.
        chmod(m_dir.c_str(), 0755);
        // Only the top folder exists at this point. Neither etc nor home/.config/kiv is created,
        // so the first registration in a scope also shows that the store makes its missing parent
        // folders.
        m_machine = m_dir + "/etc/com-classes.reg";
        m_user = m_dir + "/home/.config/kiv/com-classes.reg";
        // The environment belongs to the whole process, so both variables are set before a test
        // starts threads and are removed again in TearDown.
        setenv("KIV_COM_MACHINE_STORE", m_machine.c_str(), 1);
        setenv("KIV_COM_USER_STORE", m_user.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("KIV_COM_MACHINE_STORE");
        unsetenv("KIV_COM_USER_STORE");
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Reads the store from disk on each call, so it reports what was saved and not what some
    // earlier object holds. An absent value becomes a marker text that shows up in the failure
    // message. The check on Read is an EXPECT because the ASSERT macros return void and cannot be
    // used in a function with a result.
    static std::string Value(EKivComScope scope, const std::string& key, const std::string& name)
    {
        CKivComRegistryData d;
        EXPECT_EQ(CKivComRegistryStore::Read(scope, d), S_OK);
        const std::string* v = d.GetValue(key, name);
        return v ? *v : "<missing>";
    }
    static std::vector<std::string> Keys(EKivComScope scope)
    {
        CKivComRegistryData d;
        EXPECT_EQ(CKivComRegistryStore::Read(scope, d), S_OK);
        return d.KeyPaths();
    }
    std::string m_dir, m_machine, m_user;
};

// Inside single quotes a doubled quote stands for one, so the class name is stored as Test
// 'Quoted' Class. One registration makes four keys below CLSID: the class itself, Programmable,
// InprocServer32 and Version. NoRemove keeps CLSID when unregistering, and ForceRemove clears an
// old class tree before writing the new one. ThreadingModel is a named value, not a key.
const char kScript[] = R"(HKCR
{
    NoRemove CLSID
    {
        ForceRemove %CLSID% = s 'Test ''Quoted'' Class'
        {
            Programmable
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Apartment'
            }
            'Version' = s '1.0'
        }
    }
}
)";

const char kClsid[] = "{11111111-2222-3333-4444-555555555555}";

// The default module path contains a space, so tests that use it also show that replaced text
// stays one quoted value and is not split into tokens.
HRESULT RunScript(bool doRegister, EKivComScope scope, const char* clsid = kClsid,
                  const char* module = "/opt/kiv/lib/test module.so")
{
    const SKivComReplacement repl[] = {{"CLSID", clsid}, {"MODULE", module}};
    return CKivComRegistrar::Run(kScript, repl, doRegister, scope);
}

} // namespace

TEST(ComRegistryData, FormatRoundTripsThroughParse)
{
    CKivComRegistryData d;
    // Setting a value also creates its key. On output each backslash is doubled and each quote
    // gets a backslash, so C:\path with "quotes" must appear as C:\\path with \"quotes\". The
    // empty value name is the key's default value and is written as @.
    ASSERT_TRUE(d.SetValue("CLSID\\{A}\\InprocServer32", "", "C:\\path with \"quotes\""));
    ASSERT_TRUE(d.SetValue("CLSID\\{A}\\InprocServer32", "ThreadingModel", "Apartment"));
    ASSERT_TRUE(d.CreateKey("CLSID\\{A}\\Programmable"));
    std::string text = d.Format("HKEY_CLASSES_ROOT");
    EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\CLSID\\{A}\\InprocServer32]\n"
                        "@=\"C:\\\\path with \\\"quotes\\\"\"\n"
                        "\"ThreadingModel\"=\"Apartment\"\n"),
              std::string::npos)
        << text;

    CKivComRegistryData back;
    ASSERT_TRUE(back.Parse(text, "HKEY_CLASSES_ROOT"));
    // Comparing text with text covers the whole content at once, including Programmable, which has
    // no values and would be easy to lose.
    EXPECT_EQ(back.Format("HKEY_CLASSES_ROOT"), text);
    // Key paths and value names are found regardless of case, although the spelling first given is
    // what gets written.
    ASSERT_NE(back.GetValue("clsid\\{a}\\INPROCSERVER32", "threadingmodel"), nullptr);
    EXPECT_EQ(*back.GetValue("CLSID\\{A}\\InprocServer32", ""), "C:\\path with \"quotes\"");
    EXPECT_TRUE(back.HasKey("CLSID"));  // parents exist as keys
    EXPECT_TRUE(back.HasSubkeys("CLSID\\{A}"));
    EXPECT_FALSE(back.HasSubkeys("CLSID\\{A}\\Programmable"));
}

TEST(ComRegistryData, KeepsWhatItDoesNotOwn)
{
    // The input mixes CRLF and LF line ends, a comment, a value continued over two lines and a
    // section under a different root, all of which one Parse call has to accept.
    const std::string text =
        "Windows Registry Editor Version 5.00\n\n"
        "; a comment\r\n"
        "[HKEY_CLASSES_ROOT\\CLSID\\{B}]\r\n"
        "@=\"B Class\"\r\n"
        "\"Flags\"=dword:00000001\n"
        "\"Blob\"=hex:01,02,\\\n"
        "  03,04\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
        "\"Kept\"=\"yes\"\n";
    CKivComRegistryData d;
    ASSERT_TRUE(d.Parse(text, "HKEY_CLASSES_ROOT"));
    EXPECT_EQ(*d.GetValue("CLSID\\{B}", ""), "B Class");
    EXPECT_EQ(d.GetValue("CLSID\\{B}", "Flags"), nullptr);  // not a string value
    std::string out = d.Format("HKEY_CLASSES_ROOT");
    EXPECT_NE(out.find("\"Flags\"=dword:00000001\n"), std::string::npos);
    // The continued value is joined into one line: the trailing backslash, the line break and the
    // leading spaces of the next line all disappear, leaving 01,02,03,04.
    EXPECT_NE(out.find("\"Blob\"=hex:01,02,03,04\n"), std::string::npos);
    // This section lies outside the root passed to Parse, yet it must survive a read and write
    // cycle, or updating a class would delete unrelated content.
    EXPECT_NE(out.find("[HKEY_LOCAL_MACHINE\\Software\\Other]\n\"Kept\"=\"yes\"\n"), std::string::npos);
}

TEST(ComRegistryData, RefusesMalformedTextAndUnstorableNames)
{
    // Each text breaks one rule. In the third, the name string ends at the quote after the equals
    // sign, so x follows where = is required. The fourth has no = at all, and the last has text
    // after the closing quote.
    const char* bad[] = {
        "\"Orphan\"=\"value before any key\"\n",
        "[HKEY_CLASSES_ROOT\\CLSID\n",
        "[HKEY_CLASSES_ROOT\\CLSID]\n\"Open=\"x\"\n",
        "[HKEY_CLASSES_ROOT\\CLSID]\n\"Name\"\"x\"\n",
        "[HKEY_CLASSES_ROOT\\CLSID]\n@=\"unterminated\n",
        "[HKEY_CLASSES_ROOT\\CLSID]\n@=\"trailing\"junk\n",
    };
    for (const char* t : bad) {
        SCOPED_TRACE(t);
        CKivComRegistryData d;
        EXPECT_FALSE(d.Parse(t, "HKEY_CLASSES_ROOT"));
    }
    // A line break in a value would let it write keys of its own into the file.
    CKivComRegistryData d;
    EXPECT_FALSE(d.SetValue("CLSID\\{C}\\InprocServer32", "", "/x.so\"\n[HKEY_CLASSES_ROOT\\CLSID\\{D}]"));
    EXPECT_FALSE(d.SetValue("CLSID\\{C}", "bad\nname", "v"));
    // The path holds two backslashes in a row, which would mean a key with an empty name between
    // them.
    EXPECT_FALSE(d.CreateKey("CLSID\\\\double"));
    EXPECT_FALSE(d.CreateKey(""));
    // SetValue normally creates the key it writes to, so an empty list shows that the names and
    // values are checked before anything is added.
    EXPECT_TRUE(d.KeyPaths().empty());
}

TEST_F(ComStore, RegisterThenUnregisterLeavesOnlyTheSharedKey)
{
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    std::string key = std::string("CLSID\\") + kClsid;
    EXPECT_EQ(Value(EKivComScope::Machine, key, ""), "Test 'Quoted' Class");
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\InprocServer32", ""), "/opt/kiv/lib/test module.so");
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\Version", ""), "1.0");
    EXPECT_NE(ReadAll(m_machine).find(std::string("[HKEY_CLASSES_ROOT\\CLSID\\") + kClsid + "\\Programmable]"),
              std::string::npos);
    EXPECT_FALSE(std::ifstream(m_user).good());  // the other scope is untouched

    // Registering again gives the same file.
    std::string once = ReadAll(m_machine);
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    // The second run removes and rewrites the class through ForceRemove, and the file must still
    // match byte for byte.
    EXPECT_EQ(ReadAll(m_machine), once);

    ASSERT_EQ(RunScript(false, EKivComScope::Machine), S_OK);
    // Compares the complete key list, so a leftover subkey such as Version would fail here even if
    // its value were gone.
    EXPECT_EQ(Keys(EKivComScope::Machine), std::vector<std::string>{"CLSID"});
    // Unregistering what is not there is not an error.
    EXPECT_EQ(RunScript(false, EKivComScope::Machine), S_OK);
}

TEST_F(ComStore, UnregisterKeepsKeysOfOthers)
{
    const char other[] = "{99999999-2222-3333-4444-555555555555}";
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    ASSERT_EQ(RunScript(true, EKivComScope::Machine, other, "/opt/other.so"), S_OK);
    std::string key = std::string("CLSID\\") + kClsid;
    // Update passes the parsed store to the callback, and the change is saved when it returns
    // S_OK. It adds a subkey the script knows nothing about, so the later unregistration meets a
    // class key that is not empty.
    ASSERT_EQ(CKivComRegistryStore::Update(EKivComScope::Machine,
                                           [&](CKivComRegistryData& d) -> HRESULT {
                                               return d.SetValue(key + "\\Extra", "", "someone else's") ? S_OK
                                                                                                        : E_FAIL;
                                           }),
              S_OK);
    ASSERT_EQ(RunScript(false, EKivComScope::Machine), S_OK);
    // Our key stays (it holds another's subkey) but loses the values we wrote.
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\Extra", ""), "someone else's");
    EXPECT_EQ(Value(EKivComScope::Machine, key, ""), "<missing>");
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\InprocServer32", ""), "<missing>");
    EXPECT_EQ(Value(EKivComScope::Machine, std::string("CLSID\\") + other + "\\InprocServer32", ""), "/opt/other.so");

    // ForceRemove wipes the stale tree when registering again.
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    EXPECT_EQ(Value(EKivComScope::Machine, key + "\\Extra", ""), "<missing>");
}

TEST_F(ComStore, BadScriptsChangeNothing)
{
    // Starts from a filled store, so an unwanted write by a bad script would show as a difference
    // from the saved text.
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    std::string before = ReadAll(m_machine);
    struct Case {
        const char* name;
        const char* script;
    } cases[] = {
        {"unknown replacement", "HKCR { NoRemove CLSID { %NOPE% = s 'x' } }"},
        {"unclosed percent", "HKCR { NoRemove CLSID { K = s '%MODULE' } }"},
        {"other root", "HKLM { Software }"},
        {"dword value", "HKCR { K = d '5' }"},
        {"missing brace", "HKCR { NoRemove CLSID { K = s 'x' }"},
        {"unterminated quote", "HKCR { K = s 'x }"},
        {"value at root", "HKCR { val Name = s 'x' }"},
        {"backslash in name", "HKCR { 'CLSID\\{X}' = s 'x' }"},
        {"line break in value", "HKCR { K = s 'a\nb' }"},
    };
    // Only MODULE is supplied, so %NOPE% finds no replacement. In the missing brace case the key K
    // is complete before the error is reached, which means a script applied piece by piece would
    // already have altered the store.
    const SKivComReplacement repl[] = {{"MODULE", "/m.so"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CKivComRegistrar::Run(c.script, repl, true, EKivComScope::Machine), E_INVALIDARG);
        EXPECT_EQ(ReadAll(m_machine), before);
    }
    // Unregistering from a store that does not exist creates none; an empty
    // block (the application-id script) writes nothing at all.
    EXPECT_EQ(RunScript(false, EKivComScope::User), S_OK);
    EXPECT_FALSE(std::ifstream(m_user).good());
    EXPECT_EQ(CKivComRegistrar::Run("HKCR\n{\n}\n", repl, true, EKivComScope::User), S_OK);
    EXPECT_FALSE(std::ifstream(m_user).good());
}

TEST_F(ComStore, PerUserKeysOverrideMachineKeys)
{
    std::string key = std::string("CLSID\\") + kClsid + "\\InprocServer32";
    std::string value;
    // Neither store file exists yet, and that counts as not found rather than as an error. S_FALSE
    // is a success code, so callers must compare with S_OK instead of using SUCCEEDED.
    EXPECT_EQ(CKivComRegistryStore::QueryClassesValue(key, "", value), S_FALSE);
    ASSERT_EQ(RunScript(true, EKivComScope::Machine, kClsid, "/machine.so"), S_OK);
    ASSERT_EQ(CKivComRegistryStore::QueryClassesValue(key, "", value), S_OK);
    EXPECT_EQ(value, "/machine.so");
    ASSERT_EQ(RunScript(true, EKivComScope::User, kClsid, "/user.so"), S_OK);
    ASSERT_EQ(CKivComRegistryStore::QueryClassesValue(key, "", value), S_OK);
    EXPECT_EQ(value, "/user.so");
    // The per-user file uses its own root heading, while the script and the queries keep using the
    // same paths relative to the classes root.
    EXPECT_NE(ReadAll(m_user).find("[HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\"), std::string::npos);
    ASSERT_EQ(RunScript(false, EKivComScope::User), S_OK);
    ASSERT_EQ(CKivComRegistryStore::QueryClassesValue(key, "", value), S_OK);
    // The user store still holds its CLSID key after unregistering, so the lookup has to fall back
    // for each missing value and not for each missing file.
    EXPECT_EQ(value, "/machine.so");
}

TEST_F(ComStore, ConcurrentRegistrationsAllLand)
{
    constexpr int kThreads = 8, kRounds = 15;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<HRESULT> failures(kThreads, S_OK);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            char clsid[64];
            // Each thread gets its own class: t = 5 gives {00000005-2222-3333-4444-555555555555}.
            // The threads therefore share only the file and the CLSID key.
            std::snprintf(clsid, sizeof clsid, "{%08X-2222-3333-4444-555555555555}", t);
            std::string module = "/opt/m" + std::to_string(t) + ".so";
            // Rounds 0 to 13 register and unregister, and round 14 only registers, so each class
            // must exist at the end. An update based on an outdated read would drop or revive
            // another thread's keys.
            for (int r = 0; r < kRounds; ++r) {
                // Each round registers, and all but the last unregister again.
                HRESULT hr = RunScript(true, EKivComScope::Machine, clsid, module.c_str());
                if (SUCCEEDED(hr) && r + 1 < kRounds)
                    hr = RunScript(false, EKivComScope::Machine, clsid, module.c_str());
                if (FAILED(hr))
                    failures[t] = hr;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(failures[t], S_OK);
        char key[96];
        std::snprintf(key, sizeof key, "CLSID\\{%08X-2222-3333-4444-555555555555}\\InprocServer32", t);
        EXPECT_EQ(Value(EKivComScope::Machine, key, ""), "/opt/m" + std::to_string(t) + ".so");
    }
    // One shared CLSID key plus four keys for each of eight classes makes 33. The exact count also
    // catches keys that came back after being removed.
    EXPECT_EQ(Keys(EKivComScope::Machine).size(), 1u + kThreads * 4u);
}

TEST_F(ComStore, UnreadableStoreIsNeverOverwritten)
{
    ASSERT_EQ(RunScript(true, EKivComScope::Machine), S_OK);
    // Ends inside a quoted value, like a file whose writing was cut short, so Parse must refuse
    // it.
    const std::string garbage = "[HKEY_CLASSES_ROOT\\CLSID]\n@=\"torn";
    WriteAll(m_machine, garbage);
    EXPECT_EQ(RunScript(true, EKivComScope::Machine), REGDB_E_READREGDB);
    EXPECT_EQ(ReadAll(m_machine), garbage);
    std::string value;
    // A damaged store is reported as an error and not as S_FALSE, so a caller can tell it from a
    // class that is not registered.
    EXPECT_EQ(CKivComRegistryStore::QueryClassesValue("CLSID", "", value), REGDB_E_READREGDB);
}

TEST_F(ComStore, PermissionFailureIsAccessDenied)
{
    std::string locked = m_dir + "/locked";
    // Mode 0555 allows listing and entering the folder but not creating files in it.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    std::string store = locked + "/com-classes.reg";
    // Root passes every permission check, so the write runs as another user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit code 3 keeps a failed change of user apart from a wrong result.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        // Changes the child's copy of the environment only, so the parent keeps the path from
        // SetUp.
        setenv("KIV_COM_MACHINE_STORE", store.c_str(), 1);
        HRESULT hr = RunScript(true, EKivComScope::Machine);
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as the exit code. _exit skips the exit handlers and buffered output
        // inherited from the parent.
        _exit(hr == E_ACCESSDENIED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only after a normal exit, so a child killed by a signal must be
    // ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
