// Test-only: sets up Windows' own registry from the text of a .reg file, so that the contract
// tests that describe their registry as .reg text run unchanged against the real calls.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace platform::testing {

// Applies .reg text (UTF-8, header line optional): "[KEY]" creates the key, "[-KEY]" removes it
// and all below, "name"=value sets a value ("string", dword:, hex:, hex(N):), "name"=- deletes
// one. Returns the keys that did not exist before, outermost only ("HKEY_LOCAL_MACHINE\\x\\y").
std::vector<std::string> ImportRegistryText(std::string_view text);

// Removes keys (and everything below them) named as ImportRegistryText names them.
void RemoveRegistryKeys(const std::vector<std::string>& keys);

// Gives a key (named as above) an access list that grants everyone reading alone, or, with
// `readOnly` false, full access again (so that it can be removed). False when it cannot be set.
bool SetKeyReadOnly(std::string_view key, bool readOnly);

}  // namespace platform::testing
