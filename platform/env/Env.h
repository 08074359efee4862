#pragma once
// Environment variables as the family's programs see them on the simulated
// Windows machine.
//
// A name is looked up in three places, the first that knows it wins:
//   1. variables a test set or unset for the machine folder in use
//      (plat::test::SetEnvVariable / UnsetEnvVariable);
//   2. the machine's own variables, the special folders of plat::shell
//      (Folders.h) in the machine folder's system drive, and the names of
//      the version profile (plat::sys):
//        SystemRoot, windir           the Windows folder
//        ProgramData, ALLUSERSPROFILE common application data
//        USERPROFILE                  the user's profile
//        APPDATA, LOCALAPPDATA        the user's roaming and local data
//        TEMP, TMP                    the user's temporary folder (no
//                                     trailing "/")
//        USERNAME, COMPUTERNAME       the profile's user and computer name
//      A folder is created when it is read, as Windows keeps them present;
//      one that cannot be had leaves the variable missing.
//   3. the real environment of the process (getenv, read as UTF-8).
// Names compare without regard to case in 1 and 2, as on Windows; the real
// environment is asked for the name as given.

#include <string>

namespace plat::env {

// True and the value when the variable exists (its value may be empty).
bool Get(const std::wstring& name, std::wstring& value);

}  // namespace plat::env

namespace plat::test {
// A simulated variable for the machine folder in use now: it hides the
// machine's and the real variable of that name. Variables set for one
// machine folder are not seen once another is in use, so every test starts
// without them.
void SetEnvVariable(const std::wstring& name, const std::wstring& value);
// Makes the variable missing (whatever the machine or the real environment
// say) for the machine folder in use now.
void UnsetEnvVariable(const std::wstring& name);
// Drops every simulated variable (of every machine folder).
void ClearEnvVariables();
}  // namespace plat::test
