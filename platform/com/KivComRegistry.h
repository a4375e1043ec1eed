// The class registration store: the keys under the classes root, kept in the
// registry's text export format, one file per scope:
//
//   [HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32]
//   @="/opt/kiv/lib/module.so"
//   "ThreadingModel"="Apartment"
//
// The machine store is the file named by KIV_COM_MACHINE_STORE (default
// /etc/kiv/com-classes.reg); the per-user store is KIV_COM_USER_STORE, or
// $XDG_CONFIG_HOME/kiv/com-classes.reg ($HOME/.config when unset). The
// per-user file writes its keys under HKEY_CURRENT_USER\Software\Classes.
// The variables are not read in a set-user-id or set-group-id program (the
// store then names the modules such a program would load).
// Reading the classes root merges the two: a key present in the per-user
// store is read from there, otherwise from the machine store.
//
// Every change is a read-modify-write under an exclusive lock on a companion
// ".lock" file, written to a temporary file and renamed over the store, so a
// reader sees the old or the new file and concurrent writers never lose each
// other's keys. Permission failures answer E_ACCESSDENIED.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/KivComTypes.h"

namespace KivCom {

enum class EKivComScope { Machine, User };

// The keys of one store in memory. Key paths are relative to the classes
// root ("CLSID\{...}\InprocServer32"), with '\' between names; paths and
// value names compare case-blind and keep the case they were written with.
// The value name "" is a key's default value ("@" in the file).
class CKivComRegistryData {
public:
    // Reads a store file's text; false when it is not in the export format.
    // Keys outside `root` are kept as they are, for writing back.
    bool Parse(std::string_view text, std::string_view root);
    std::string Format(std::string_view root) const;

    bool HasKey(std::string_view path) const;
    bool HasSubkeys(std::string_view path) const;
    // Creates the key and any missing parents; false for a name that cannot
    // be stored (empty, or holding a line break or NUL).
    bool CreateKey(std::string_view path);
    // Removes the key with all keys below it.
    void DeleteTree(std::string_view path);
    // Sets a string value, creating the key; false for text that cannot be stored.
    bool SetValue(std::string_view path, std::string_view name, std::string_view value);
    void DeleteValue(std::string_view path, std::string_view name);
    // The string value, or nullptr when the key or the value is missing.
    const std::string* GetValue(std::string_view path, std::string_view name) const;
    std::vector<std::string> KeyPaths() const;

private:
    struct SValue {
        std::string name;
        bool isString = true;
        std::string text;  // the string, or the raw right-hand side of another type
    };
    struct SKey {
        std::string path;
        std::vector<SValue> values;
    };
    static std::string Lower(std::string_view s);
    std::map<std::string, SKey> m_keys;     // lower-cased relative path -> key
    std::vector<std::pair<std::string, std::string>> m_foreign;  // (header line, body) kept verbatim
};

class CKivComRegistryStore {
public:
    static std::string Path(EKivComScope scope);
    // The text that starts each key line of a scope's file.
    static std::string_view Root(EKivComScope scope);

    // A missing file reads as an empty store; REGDB_E_READREGDB when the file
    // is unreadable or malformed.
    static HRESULT Read(EKivComScope scope, CKivComRegistryData& data);
    // Locked read-modify-write: `change` edits the store's current keys and
    // returns S_OK to write them back or a failure to leave the file as it was.
    static HRESULT Update(EKivComScope scope, const std::function<HRESULT(CKivComRegistryData&)>& change);

    // A value of the merged class view: S_OK with the value, S_FALSE when the
    // key or the value is missing, a failure when a store cannot be read.
    static HRESULT QueryClassesValue(std::string_view path, std::string_view name, std::string& value);
};

} // namespace KivCom
