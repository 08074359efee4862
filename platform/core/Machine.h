#pragma once
// The machine folder: one folder that holds the simulated state every program
// of the family shares (registry store, Windows version profile, special
// folders, and later devices, networks and services).
//
// It is named by the environment variable KC_MACHINE; when that is unset the
// per-user default is $XDG_STATE_HOME/kc-machine (or ~/.local/state/kc-machine).
// Every call reads the variable afresh, so a test that switches folders is
// seen at once, and child processes inherit the choice.

#include <string>

namespace plat::machine {

constexpr const char* kEnvVariable = "KC_MACHINE";

// The machine folder as a native path (UTF-8), created on first use with
// mode 0700.
std::string Root();

// A path inside the machine folder: Root() + "/" + relative.
std::string Path(const std::string& relative);
// The same path without making the folder: for a look that needs nothing
// made (a missing folder reads as a missing file).
std::string LookupPath(const std::string& relative);

// Creates a folder and its parents (mode 0700 for the ones created); true
// when it exists afterwards.
bool EnsureFolder(const std::string& path);

}  // namespace plat::machine

namespace plat::test {
// Points the machine folder at `path` for this process and its children.
void UseMachineFolder(const std::string& path);
}  // namespace plat::test
