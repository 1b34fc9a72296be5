// Contract tests of the registry calls: the cases Win32 defines, set up through a .reg file, so
// that the same cases run against Windows' own registry. The suite RegistryFileEmulation at the
// end checks what only the emulation has: the file's format, its encodings and when it is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;
namespace fs = std::filesystem;

constexpr LSTATUS kErrorKeyDeleted = 1018;

// A value that no open call ever returns, as a handle.
HKEY const kBogusKey = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7EAD0001u));

std::vector<BYTE> Bytes(std::initializer_list<int> values) {
  std::vector<BYTE> bytes;
  for (int v : values) bytes.push_back(static_cast<BYTE>(v));
  return bytes;
}

// UTF-16LE bytes of a text, with its terminator unless told otherwise.
std::vector<BYTE> Wide(std::u16string_view text, bool terminator = true) {
  std::vector<BYTE> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

struct Stored {
  LSTATUS status = -1;
  DWORD type = 0xFFFFFFFF;
  std::vector<BYTE> data;
};

// Asks for the size, then reads with exactly that capacity.
Stored Read(HKEY key, const WCHAR* name) {
  Stored result;
  DWORD size = 0;
  result.status = RegQueryValueExW(key, name, nullptr, &result.type, nullptr, &size);
  if (result.status != ERROR_SUCCESS) return result;
  result.data.resize(size);
  result.status = RegQueryValueExW(key, name, nullptr, &result.type, result.data.data(), &size);
  result.data.resize(size);
  return result;
}

LSTATUS Write(HKEY key, const WCHAR* name, DWORD type, const std::vector<BYTE>& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

class RegistryContract : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n"
        "@=\"default\"\r\n"
        "\"Text\"=\"abc\"\r\n"
        "\"Escaped\"=\"C:\\\\Dir\\\\\\\"q\\\"\"\r\n"
        "\"Empty\"=\"\"\r\n"
        "\"EmptyZero\"=hex(1):\r\n"
        "\"Unterminated\"=hex(1):61,00,62,00,63,00\r\n"
        "\"Odd\"=hex(1):61,00,62\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"Number\"=dword:0000000a\r\n"
        "\"Binary\"=hex:01,02,03\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Quad\"=hex(b):01,02,03,04,05,06,07,08\r\n"
        "\"Long1022\"=\"" + std::string(1022, 'x') + "\"\r\n"
        "\"Long1023\"=\"" + std::string(1023, 'x') + "\"\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\OvxTest\\Sub\\Leaf]\r\n"
        "\"Deep\"=dword:00000001\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\OvxUser]\r\n"
        "\r\n");
  }

  UniqueKey Open(const WCHAR* path, REGSAM access = KEY_ALL_ACCESS, HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(root, path, 0, access, &key);
    EXPECT_EQ(status, ERROR_SUCCESS) << ToUtf8(path);
    return UniqueKey(key);
  }

  TestMachine machine_;
};

// --- RegOpenKeyExW ---------------------------------------------------------------------------

struct OpenCase {
  const char* what;
  HKEY root;
  const WCHAR* subKey;
  LSTATUS expected;
};

TEST_F(RegistryContract, RegOpenKeyExW) {
  const OpenCase cases[] = {
      {"existing key", HKEY_LOCAL_MACHINE, u"Software\\OvxTest", ERROR_SUCCESS},
      {"names ignore case", HKEY_LOCAL_MACHINE, u"SOFTWARE\\ovxtest", ERROR_SUCCESS},
      {"parent implied by a deeper section", HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Sub", ERROR_SUCCESS},
      {"deepest key", HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Sub\\Leaf", ERROR_SUCCESS},
      {"missing key", HKEY_LOCAL_MACHINE, u"Software\\Missing", ERROR_FILE_NOT_FOUND},
      {"missing below an existing key", HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Sub\\Leaf\\Deeper",
       ERROR_FILE_NOT_FOUND},
      {"a value's name is no key", HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Text", ERROR_FILE_NOT_FOUND},
      {"other hive", HKEY_CURRENT_USER, u"Software\\OvxUser", ERROR_SUCCESS},
      {"hives are apart", HKEY_LOCAL_MACHINE, u"Software\\OvxUser", ERROR_FILE_NOT_FOUND},
      {"null subkey opens the root", HKEY_LOCAL_MACHINE, nullptr, ERROR_SUCCESS},
      {"empty subkey opens the root", HKEY_LOCAL_MACHINE, u"", ERROR_SUCCESS},
      {"classes root", HKEY_CLASSES_ROOT, nullptr, ERROR_SUCCESS},
      {"invalid handle", kBogusKey, u"Software", ERROR_INVALID_HANDLE},
      {"null handle", nullptr, u"Software", ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = kBogusKey;
    LSTATUS status = RegOpenKeyExW(c.root, c.subKey, 0, KEY_READ, &key);
    EXPECT_EQ(status, c.expected);
    if (status == ERROR_SUCCESS) {
      EXPECT_NE(key, nullptr);
      // A predefined root named with no subkey comes back as itself; anything else is a new handle.
      if (c.subKey == nullptr || *c.subKey == 0) {
        EXPECT_EQ(key, c.root);
      } else {
        EXPECT_NE(key, c.root);
      }
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
}

TEST_F(RegistryContract, RegOpenKeyExWRelativeToAnOpenKey) {
  UniqueKey parent = Open(u"Software\\OvxTest");
  HKEY leaf = nullptr;
  ASSERT_EQ(RegOpenKeyExW(parent.get(), u"sub\\LEAF", 0, KEY_READ, &leaf), ERROR_SUCCESS);
  UniqueKey leafOwner(leaf);
  EXPECT_EQ(Read(leaf, u"Deep").data, Bytes({1, 0, 0, 0}));

  HKEY same = nullptr;
  ASSERT_EQ(RegOpenKeyExW(parent.get(), nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
  EXPECT_NE(same, parent.get());
  EXPECT_EQ(Read(same, u"Text").data, Wide(u"abc"));
  EXPECT_EQ(RegCloseKey(same), ERROR_SUCCESS);
  // Closing the second handle leaves the first one working.
  EXPECT_EQ(Read(parent.get(), u"Text").status, ERROR_SUCCESS);

  HKEY missing = nullptr;
  EXPECT_EQ(RegOpenKeyExW(parent.get(), u"Nope", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
}

// --- RegQueryValueExW ------------------------------------------------------------------------

struct QueryCase {
  const WCHAR* name;
  DWORD type;
  std::vector<BYTE> data;
};

TEST_F(RegistryContract, RegQueryValueExWReturnsDataExactlyAsStored) {
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  const QueryCase cases[] = {
      {u"Text", REG_SZ, Wide(u"abc")},
      {u"TEXT", REG_SZ, Wide(u"abc")},  // value names ignore case
      {u"Escaped", REG_SZ, Wide(u"C:\\Dir\\\"q\"")},
      {u"Empty", REG_SZ, Wide(u"")},
      {u"EmptyZero", REG_SZ, {}},  // 0 bytes stay 0 bytes
      {u"Expand", REG_EXPAND_SZ, Wide(u"%A%")},        // not expanded
      {u"Number", REG_DWORD, Bytes({10, 0, 0, 0})},
      {u"Binary", REG_BINARY, Bytes({1, 2, 3})},
      {u"Multi", REG_MULTI_SZ, Bytes({0x61, 0, 0, 0, 0x62, 0, 0, 0, 0, 0})},
      {u"Quad", REG_QWORD, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {nullptr, REG_SZ, Wide(u"default")},
      {u"", REG_SZ, Wide(u"default")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? ToUtf8(c.name) : "(null name)");
    // Size alone, then the data into a roomy buffer.
    DWORD type = 0xFFFF;
    DWORD size = 0;
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    std::vector<BYTE> buffer(4096, 0xCC);
    size = static_cast<DWORD>(buffer.size());
    type = 0xFFFF;
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.data.size());
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
    EXPECT_EQ(buffer[size], 0xCC);  // nothing written past the data
  }
}

// A string stored without its terminator comes back without it, and an odd size stays odd,
// both when the registry held it so and when it is written so; nothing is written past the
// data. (Wine adds a terminator when such a string is written, and past the data when read.)
TEST_F(RegistryContract, RegSzWithoutATerminatorComesBackWithout) {
  UniqueKey key = Open(u"Software\\OvxTest");
  ASSERT_EQ(Write(key.get(), u"SzUnterminated", REG_SZ, Wide(u"xyz", false)), ERROR_SUCCESS);
  ASSERT_EQ(Write(key.get(), u"SzOdd", REG_SZ, Bytes({0x78, 0x00, 0x79})), ERROR_SUCCESS);
  const QueryCase cases[] = {
      {u"Unterminated", REG_SZ, Wide(u"abc", false)},
      {u"Odd", REG_SZ, Bytes({0x61, 0x00, 0x62})},
      {u"SzUnterminated", REG_SZ, Wide(u"xyz", false)},
      {u"SzOdd", REG_SZ, Bytes({0x78, 0x00, 0x79})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name));
    std::vector<BYTE> buffer(64, 0xCC);
    DWORD size = static_cast<DWORD>(buffer.size());
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    ASSERT_EQ(size, c.data.size());
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + size), c.data);
    EXPECT_EQ(buffer[size], 0xCC);
  }
}

struct CapacityCase {
  const WCHAR* name;
  DWORD capacity;
  LSTATUS expected;
  DWORD reported;
};

TEST_F(RegistryContract, RegQueryValueExWCapacity) {
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  const CapacityCase cases[] = {
      {u"Long1022", 2046, ERROR_SUCCESS, 2046},   // 1022 characters and the terminator fit exactly
      {u"Long1023", 2046, ERROR_MORE_DATA, 2048},  // one more does not; the size needed comes back
      {u"Text", 8, ERROR_SUCCESS, 8},
      {u"Text", 7, ERROR_MORE_DATA, 8},
      {u"Text", 0, ERROR_MORE_DATA, 8},
      {u"EmptyZero", 0, ERROR_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.name) + " in " + std::to_string(c.capacity));
    std::vector<BYTE> buffer(4096);
    DWORD size = c.capacity;
    EXPECT_EQ(RegQueryValueExW(key.get(), c.name, nullptr, nullptr, buffer.data(), &size), c.expected);
    EXPECT_EQ(size, c.reported);
  }
}

TEST_F(RegistryContract, RegQueryValueExWErrors) {
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  DWORD size = 16;
  BYTE buffer[16];
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Missing", nullptr, nullptr, buffer, &size), ERROR_FILE_NOT_FOUND);
  // Both out-parameters null only asks whether the value exists.
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Text", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(key.get(), u"Text", nullptr, nullptr, buffer, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(kBogusKey, u"Text", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);

  UniqueKey leaf = Open(u"Software\\OvxTest\\Sub", KEY_READ);
  EXPECT_EQ(RegQueryValueExW(leaf.get(), nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "a key without a default value";

  UniqueKey writeOnly = Open(u"Software\\OvxTest", KEY_SET_VALUE);
  EXPECT_EQ(RegQueryValueExW(writeOnly.get(), u"Text", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
}

// --- RegSetValueExW --------------------------------------------------------------------------

struct SetCase {
  const WCHAR* name;
  DWORD type;
  std::vector<BYTE> data;
};

std::vector<SetCase> SetCases() {
  return {
      {u"Sz", REG_SZ, Wide(u"hello")},
      {u"SzOdd", REG_SZ, Bytes({0x61, 0x00, 0x62})},
      {u"SzZero", REG_SZ, {}},
      {u"SzEmbeddedNul", REG_SZ, Wide(std::u16string_view(u"a\0b", 3))},
      {u"SzLineBreaks", REG_SZ, Wide(u"one\r\ntwo\n")},
      {u"SzQuotes", REG_SZ, Wide(u"say \"C:\\x\\\"")},
      {u"SzNonAscii", REG_SZ, Wide(u"M\u00FCller \u4E2D \U0001F600")},
      {u"Expand", REG_EXPAND_SZ, Wide(u"%SystemRoot%\\x")},
      {u"Dword", REG_DWORD, Bytes({0x78, 0x56, 0x34, 0x12})},
      {u"DwordShort", REG_DWORD, Bytes({1, 2, 3})},
      {u"Binary", REG_BINARY, Bytes({0, 0xFF, 0x10})},
      {u"BinaryLong", REG_BINARY, std::vector<BYTE>(300, 0xAB)},
      {u"Multi", REG_MULTI_SZ, Wide(std::u16string_view(u"a\0bc\0", 5))},
      {u"Quad", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0x80})},
      {u"None", REG_NONE, Bytes({7})},
      {u"OwnType", 0x1234, Bytes({9, 9})},
      {u"Name \"with\" \\ marks", REG_SZ, Wide(u"x")},
      {u"Name\r\nover lines\n", REG_SZ, Wide(u"x\\n")},
      {u"x\"\r\n[HKEY_LOCAL_MACHINE\\Software\\Moved]\r\n\"y", REG_SZ,
       Wide(u"\r\n[HKEY_LOCAL_MACHINE\\Software\\Moved]")},
      {u"", REG_SZ, Wide(u"the default")},
  };
}

TEST_F(RegistryContract, RegSetValueExWStoresExactBytesAndType) {
  {
    UniqueKey key = Open(u"Software\\OvxTest\\Sub", KEY_ALL_ACCESS);
    for (const auto& c : SetCases()) {
      SCOPED_TRACE(ToUtf8(c.name));
      EXPECT_EQ(Write(key.get(), c.name, c.type, c.data), ERROR_SUCCESS);
    }
  }
  UniqueKey key = Open(u"Software\\OvxTest\\Sub", KEY_READ);
  for (const auto& c : SetCases()) {
    SCOPED_TRACE(ToUtf8(c.name));
    Stored stored = Read(key.get(), c.name);
    ASSERT_EQ(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, c.type);
    EXPECT_EQ(stored.data, c.data);
  }
}

TEST_F(RegistryContract, RegSetValueExWReplacesWhateverWasThere) {
  UniqueKey key = Open(u"Software\\OvxTest");
  ASSERT_EQ(Write(key.get(), u"text", REG_DWORD, Bytes({5, 0, 0, 0})), ERROR_SUCCESS);
  Stored stored = Read(key.get(), u"Text");
  EXPECT_EQ(stored.type, REG_DWORD);
  EXPECT_EQ(stored.data, Bytes({5, 0, 0, 0}));
}

TEST_F(RegistryContract, RegSetValueExWNeedsSetValueAccess) {
  for (REGSAM access : {KEY_READ, KEY_QUERY_VALUE, REGSAM{0}}) {
    SCOPED_TRACE(access);
    UniqueKey key = Open(u"Software\\OvxTest", access);
    EXPECT_EQ(Write(key.get(), u"Text", REG_SZ, Wide(u"changed")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(key.get(), u"Text"), ERROR_ACCESS_DENIED);
  }
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"abc"));
  EXPECT_EQ(Write(kBogusKey, u"Text", REG_SZ, Wide(u"x")), ERROR_INVALID_HANDLE);
  // Write rights alone are enough to write.
  UniqueKey writeOnly = Open(u"Software\\OvxTest", KEY_WRITE);
  EXPECT_EQ(Write(writeOnly.get(), u"Text", REG_SZ, Wide(u"written")), ERROR_SUCCESS);
  EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"written"));
}

// A key whose access list grants reading alone (as an installer or an administrator may leave
// it): opening it for more than reading fails with ERROR_ACCESS_DENIED; reading still works.
TEST_F(RegistryContract, AKeyThatGrantsOnlyReadingRefusesMore) {
  machine_.DenyWriteAccess("HKEY_LOCAL_MACHINE\\Software\\OvxTest\\Sub\\Leaf");
  constexpr REGSAM kGenericRead = 0x80000000;
  constexpr REGSAM kGenericWrite = 0x40000000;
  constexpr REGSAM kMaximumAllowed = 0x02000000;
  struct AccessCase {
    const char* what;
    REGSAM access;
    LSTATUS expected;
  };
  const AccessCase cases[] = {
      {"all access", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {"write", KEY_WRITE, ERROR_ACCESS_DENIED},
      {"set value alone", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {"read and set value", KEY_READ | KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {"generic write", kGenericWrite, ERROR_ACCESS_DENIED},
      {"read", KEY_READ, ERROR_SUCCESS},
      {"query value", KEY_QUERY_VALUE, ERROR_SUCCESS},
      {"generic read", kGenericRead, ERROR_SUCCESS},
      {"maximum allowed", kMaximumAllowed, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = kBogusKey;
    const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest\\Sub\\Leaf", 0, c.access, &key);
    EXPECT_EQ(status, c.expected);
    if (status == ERROR_SUCCESS) {
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(key, nullptr);
    }
  }
  // Reading goes on through a handle that reading was granted to; writing does not.
  UniqueKey granted = Open(u"Software\\OvxTest\\Sub\\Leaf", kMaximumAllowed);
  EXPECT_EQ(Read(granted.get(), u"Deep").data, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_EQ(Write(granted.get(), u"Deep", REG_DWORD, {2, 0, 0, 0}), ERROR_ACCESS_DENIED);
  // The key's parent keeps its own list.
  UniqueKey parent = Open(u"Software\\OvxTest\\Sub", KEY_ALL_ACCESS);
  EXPECT_NE(parent.get(), nullptr);
}

// --- RegDeleteValueW -------------------------------------------------------------------------

TEST_F(RegistryContract, RegDeleteValueW) {
  UniqueKey key = Open(u"Software\\OvxTest");
  EXPECT_EQ(RegDeleteValueW(key.get(), u"TEXT"), ERROR_SUCCESS);
  EXPECT_EQ(Read(key.get(), u"Text").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"Text"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key.get(), u"NeverThere"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(key.get(), nullptr), ERROR_SUCCESS);  // the default value
  EXPECT_EQ(Read(key.get(), nullptr).status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Read(key.get(), u"Number").status, ERROR_SUCCESS) << "other values stay";
  EXPECT_EQ(RegDeleteValueW(kBogusKey, u"Number"), ERROR_INVALID_HANDLE);
}

// --- RegCloseKey -----------------------------------------------------------------------------

TEST_F(RegistryContract, RegCloseKey) {
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
  // The roots stay usable after being "closed".
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "closed twice";
  EXPECT_EQ(Read(key, u"Text").status, ERROR_INVALID_HANDLE) << "used after close";
  EXPECT_EQ(RegCloseKey(kBogusKey), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

// --- Faults and threads ----------------------------------------------------------------------

TEST_F(RegistryContract, InjectedFaultsFailTheCallWithTheirCode) {
  UniqueKey key = Open(u"Software\\OvxTest");
  {
    faults::ScopedFault fault({"RegOpenKeyExW", ERROR_ACCESS_DENIED, u"software\\ovxtest"});
    HKEY other = kBogusKey;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_READ, &other), ERROR_ACCESS_DENIED);
    EXPECT_EQ(other, nullptr);
    UniqueKey again = Open(u"Software\\OvxTest");  // the fault is spent
  }
  {
    faults::ScopedFault fault({"RegQueryValueExW", ERROR_GEN_FAILURE, u"Text"});
    EXPECT_EQ(Read(key.get(), u"Number").status, ERROR_SUCCESS) << "only the named value fails";
    EXPECT_EQ(Read(key.get(), u"Text").status, ERROR_GEN_FAILURE);
    EXPECT_EQ(Read(key.get(), u"Text").status, ERROR_SUCCESS);
  }
  {
    faults::ScopedFault fault({"RegSetValueExW", ERROR_ACCESS_DENIED, u"Text", 0, 0});
    EXPECT_EQ(Write(key.get(), u"Text", REG_SZ, Wide(u"new")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Write(key.get(), u"Text", REG_SZ, Wide(u"new")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"abc")) << "a failed write changes nothing";
  }
  {
    faults::ScopedFault fault({"RegDeleteValueW", ERROR_NOT_FOUND});
    EXPECT_EQ(RegDeleteValueW(key.get(), u"Text"), ERROR_NOT_FOUND);
    EXPECT_EQ(Read(key.get(), u"Text").status, ERROR_SUCCESS);
  }
  {
    faults::ScopedFault fault({"RegCloseKey", ERROR_INVALID_HANDLE});
    HKEY other = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_READ, &other), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(other), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(other), ERROR_SUCCESS) << "the failed close left the handle open";
  }
}

TEST_F(RegistryContract, ThreadsWriteAndReadAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kValues = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t]() {
      for (int i = 0; i < kValues; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
        WString name = FromUtf8("T" + std::to_string(t) + "_" + std::to_string(i));
        DWORD number = static_cast<DWORD>(t * 1000 + i);
        RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        RegQueryValueExW(key, u"Text", nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValues; ++i) {
      WString name = FromUtf8("T" + std::to_string(t) + "_" + std::to_string(i));
      Stored stored = Read(key.get(), name.c_str());
      ASSERT_EQ(stored.status, ERROR_SUCCESS) << ToUtf8(name);
      DWORD number = static_cast<DWORD>(t * 1000 + i);
      EXPECT_EQ(stored.data, Bytes({static_cast<int>(number & 0xFF), static_cast<int>(number >> 8), 0, 0}));
    }
  }
}

// --- The emulation's file --------------------------------------------------------------------

class RegistryFileEmulation : public RegistryContract {
 protected:
  fs::path File() const { return machine_.Root() / "registry.reg"; }
  std::string RawFile() const { return machine_.ReadFileText("registry.reg"); }

  // Replaces the file as another process would: whole, by renaming.
  void ReplaceFile(const std::string& bytes) {
    fs::path temp = machine_.Root() / "other-writer.tmp";
    std::ofstream(temp, std::ios::binary) << bytes;
    fs::rename(temp, File());
  }

  static std::string Utf16File(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    return bytes;
  }

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine_.Root())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(RegistryFileEmulation, WritesBackAsTheRegistryEditorExports) {
  machine_.WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\OvxFormat]\r\n\"Keep\"=\"old\"\r\n");
  {
    UniqueKey key = Open(u"Software\\OvxFormat");
    Write(key.get(), u"Text", REG_SZ, Wide(u"C:\\Dir\\\"q\""));
    Write(key.get(), u"Zero", REG_SZ, {});
    Write(key.get(), u"Unterminated", REG_SZ, Wide(u"ab", false));
    Write(key.get(), u"Odd", REG_SZ, Bytes({0x61, 0x00, 0x62}));
    Write(key.get(), u"Lines", REG_SZ, Wide(u"a\nb"));
    Write(key.get(), u"Line\r\nName", REG_SZ, Wide(u"C:\\new\r"));
    Write(key.get(), u"Expand", REG_EXPAND_SZ, Wide(u"%A%"));
    Write(key.get(), u"Number", REG_DWORD, Bytes({10, 0, 0, 0}));
    Write(key.get(), u"Short", REG_DWORD, Bytes({1, 2}));
    Write(key.get(), u"Binary", REG_BINARY, Bytes({0xDE, 0xAD}));
    Write(key.get(), u"Multi", REG_MULTI_SZ, Bytes({0x61, 0, 0, 0, 0, 0}));
    Write(key.get(), u"Quad", REG_QWORD, Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    Write(key.get(), u"Na\"me\\", REG_NONE, {});
    Write(key.get(), nullptr, REG_SZ, Wide(u"dflt"));
  }
  std::string raw = RawFile();
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(machine_.ReadRegistry(),
            "Windows Registry Editor Version 5.00\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\OvxFormat]\r\n"
            "\"Keep\"=\"old\"\r\n"
            "\"Text\"=\"C:\\\\Dir\\\\\\\"q\\\"\"\r\n"
            "\"Zero\"=hex(1):\r\n"
            "\"Unterminated\"=hex(1):61,00,62,00\r\n"
            "\"Odd\"=hex(1):61,00,62\r\n"
            "\"Lines\"=\"a\\nb\"\r\n"
            "\"Line\\r\\nName\"=\"C:\\\\new\\r\"\r\n"
            "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
            "\"Number\"=dword:0000000a\r\n"
            "\"Short\"=hex(4):01,02\r\n"
            "\"Binary\"=hex:de,ad\r\n"
            "\"Multi\"=hex(7):61,00,00,00,00,00\r\n"
            "\"Quad\"=hex(b):01,00,00,00,00,00,00,00\r\n"
            "\"Na\\\"me\\\\\"=hex(0):\r\n"
            "@=\"dflt\"\r\n"
            "\r\n");
  // The temporary file is gone once renamed over the registry.
  EXPECT_EQ(FolderEntries(), (std::vector<std::string>{"devices", "drives", "logs", "machine.json", "registry.reg"}));
}

TEST_F(RegistryFileEmulation, LongHexDataIsWrappedWithinEightyColumns) {
  {
    UniqueKey key = Open(u"Software\\OvxTest");
    Write(key.get(), u"Blob", REG_BINARY, std::vector<BYTE>(100, 0x5A));
  }
  std::string text = machine_.ReadRegistry();
  std::size_t pos = text.find("\"Blob\"=hex:");
  ASSERT_NE(pos, std::string::npos);
  std::vector<BYTE> bytes;
  std::size_t lines = 0;
  for (;;) {
    std::size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(pos, end - pos);
    EXPECT_LE(line.size(), 80u) << line;
    if (lines > 0) {
      EXPECT_EQ(line.substr(0, 2), "  ") << "continuation lines are indented";
    }
    ++lines;
    pos = end + 2;
    if (line.empty() || line.back() != '\\') break;
  }
  EXPECT_GT(lines, 1u);
}

TEST_F(RegistryFileEmulation, WrittenFileReadsBackByteForByte) {
  {
    UniqueKey key = Open(u"Software\\OvxTest\\Sub");
    for (const auto& c : SetCases()) Write(key.get(), c.name, c.type, c.data);
  }
  std::string written = RawFile();
  // Another machine whose registry is that file: every value comes back as it was set.
  TestMachine other;
  std::ofstream(other.Root() / "registry.reg", std::ios::binary | std::ios::trunc) << written;
  UniqueKey key = Open(u"Software\\OvxTest\\Sub", KEY_READ);
  for (const auto& c : SetCases()) {
    SCOPED_TRACE(ToUtf8(c.name));
    Stored stored = Read(key.get(), c.name);
    ASSERT_EQ(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, c.type);
    EXPECT_EQ(stored.data, c.data);
  }
  EXPECT_EQ(Read(key.get(), u"Deep").status, ERROR_FILE_NOT_FOUND) << "Sub's own values only";
}

TEST_F(RegistryFileEmulation, ReadsUtf16FileAsTheRegistryEditorWritesIt) {
  ReplaceFile(Utf16File(
      u"Windows Registry Editor Version 5.00\r\n"
      u"\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\M\u00FCller]\r\n"
      u"\"Gr\u00FC\u00DFe\"=\"\u4E2D\u6587\"\r\n"
      u"\"Path\"=hex(2):43,00,3a,00,5c,00,\\\r\n"
      u"  78,00,00,00\r\n"
      u"\r\n"));
  UniqueKey key = Open(u"Software\\M\u00DCLLER", KEY_READ);  // Latin-1 letters ignore case too
  EXPECT_EQ(Read(key.get(), u"Gr\u00FC\u00DFe").data, Wide(u"\u4E2D\u6587"));
  Stored path = Read(key.get(), u"Path");
  EXPECT_EQ(path.type, REG_EXPAND_SZ);
  EXPECT_EQ(path.data, Wide(u"C:\\x"));
  // Tests read the file as UTF-8 whichever way it is encoded.
  EXPECT_NE(machine_.ReadRegistry().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\M\xC3\xBCller]"), std::string::npos);
}

struct ParseCase {
  const char* what;
  std::string file;
  const WCHAR* value;                   // under HKLM\Software\P
  LSTATUS status;
  std::vector<BYTE> data;
};

TEST_F(RegistryFileEmulation, ParsesWhatTheRegistryEditorImports) {
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\P]\r\n";
  const ParseCase cases[] = {
      {"UTF-8 BOM and LF line ends",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\P]\n\"V\"=\"x\"\n", u"V",
       ERROR_SUCCESS, Wide(u"x")},
      {"old header", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\P]\r\n\"V\"=\"x\"\r\n", u"V", ERROR_SUCCESS, Wide(u"x")},
      {"comments and blank lines", header + "\r\n; \"V\"=\"no\"\r\n\"V\"=\"x\"\r\n", u"V", ERROR_SUCCESS, Wide(u"x")},
      {"continued hex with blanks", header + "\"V\"=hex:01,\\\r\n  02, 03 ,\\\r\n  04\r\n", u"V", ERROR_SUCCESS,
       Bytes({1, 2, 3, 4})},
      {"upper-case dword", header + "\"V\"=DWORD:0000FFFF\r\n", u"V", ERROR_SUCCESS, Bytes({0xFF, 0xFF, 0, 0})},
      {"later value wins", header + "\"V\"=\"a\"\r\n\"v\"=\"b\"\r\n", u"V", ERROR_SUCCESS, Wide(u"b")},
      {"same key twice merges", header + "\"V\"=\"a\"\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\p]\r\n\"W\"=\"b\"\r\n", u"V",
       ERROR_SUCCESS, Wide(u"a")},
      {"value removed by =-", header + "\"V\"=\"a\"\r\n\"V\"=-\r\n", u"V", ERROR_FILE_NOT_FOUND, {}},
      {"malformed lines skipped, the next one kept",
       header + "\"Bad\"=hex:0g\r\n\"Also\"=dword:123456789\r\n\"No\"=\"end\r\n\"V\"=\"x\"\r\n", u"V", ERROR_SUCCESS,
       Wide(u"x")},
      {"malformed hex is no value", header + "\"V\"=hex:0g\r\n", u"V", ERROR_FILE_NOT_FOUND, {}},
      {"line breaks written as \\n and \\r", header + "\"V\"=\"a\\nb\\r\\n\"\r\n", u"V", ERROR_SUCCESS,
       Wide(u"a\nb\r\n")},
      {"a line break in a name", header + "\"V\\n2\"=\"x\"\r\n", u"V\n2", ERROR_SUCCESS, Wide(u"x")},
      {"a doubled backslash before n is a backslash", header + "\"V\"=\"C:\\\\new\"\r\n", u"V", ERROR_SUCCESS,
       Wide(u"C:\\new")},
      {"another backslash is kept as written", header + "\"V\"=\"C:\\x\\\\y\"\r\n", u"V", ERROR_SUCCESS,
       Wide(u"C:\\x\\y")},
      {"values before any section are ignored",
       "Windows Registry Editor Version 5.00\r\n\r\n\"V\"=\"x\"\r\n[HKEY_LOCAL_MACHINE\\Software\\P]\r\n", u"V",
       ERROR_FILE_NOT_FOUND, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReplaceFile(c.file);
    UniqueKey key = Open(u"Software\\P", KEY_READ);
    Stored stored = Read(key.get(), c.value);
    EXPECT_EQ(stored.status, c.status);
    if (c.status == ERROR_SUCCESS) {
      EXPECT_EQ(stored.data, c.data);
    }
  }
}

TEST_F(RegistryFileEmulation, LineBreaksInNamesAndTextsStayOnTheirLine) {
  // Written raw, such a name or text would end its line in the file and could open a section of
  // its own; written as \n and \r, it stays on its line and reads back as itself.
  const WCHAR* names[] = {u"a\nb", u"a\rb", u"x\"\r\n[HKEY_LOCAL_MACHINE\\Software\\Moved]\r\n\"y"};
  {
    UniqueKey key = Open(u"Software\\OvxTest");
    for (const WCHAR* name : names) {
      SCOPED_TRACE(ToUtf8(name));
      EXPECT_EQ(Write(key.get(), name, REG_SZ, Wide(name)), ERROR_SUCCESS);
    }
  }
  std::string text = machine_.ReadRegistry();
  EXPECT_EQ(text.find("\n[HKEY_LOCAL_MACHINE\\Software\\Moved]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"a\\nb\"=\"a\\nb\"\r\n"), std::string::npos) << text;
  // Read again by another process: every name and text is there as written, and no key moved.
  TestMachine other;
  std::ofstream(other.Root() / "registry.reg", std::ios::binary | std::ios::trunc) << RawFile();
  HKEY moved = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Moved", 0, KEY_READ, &moved), ERROR_FILE_NOT_FOUND);
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  for (const WCHAR* name : names) {
    SCOPED_TRACE(ToUtf8(name));
    EXPECT_EQ(Read(key.get(), name).data, Wide(name));
  }
  UniqueKey leaf = Open(u"Software\\OvxTest\\Sub\\Leaf", KEY_READ);
  EXPECT_EQ(Read(leaf.get(), u"Deep").status, ERROR_SUCCESS) << "later keys keep their values";
}

TEST_F(RegistryFileEmulation, KeyRemovalSectionRemovesTheKeyButNotItsParent) {
  ReplaceFile(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\Software\\P\\Gone\\Below]\r\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\P\\Gone]\r\n");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\P\\Gone", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  UniqueKey parent = Open(u"Software\\P", KEY_READ);
}

TEST_F(RegistryFileEmulation, BurstOfWritesCostsOneFileWriteAtClose) {
  const std::string before = RawFile();
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  for (int i = 0; i < 20; ++i) {
    WString name = FromUtf8("Burst" + std::to_string(i));
    ASSERT_EQ(Write(key, name.c_str(), REG_SZ, Wide(name)), ERROR_SUCCESS);
  }
  ASSERT_EQ(RegDeleteValueW(key, u"Text"), ERROR_SUCCESS);
  // A handle that changed nothing does not write when closed either.
  UniqueKey reader = Open(u"Software\\OvxTest", KEY_READ);
  reader.reset();
  EXPECT_EQ(RawFile(), before) << "nothing written before the changing handle is closed";

  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  std::string after = machine_.ReadRegistry();
  EXPECT_NE(after.find("\"Burst0\"=\"Burst0\""), std::string::npos);
  EXPECT_NE(after.find("\"Burst19\"=\"Burst19\""), std::string::npos);
  EXPECT_EQ(after.find("\"Text\""), std::string::npos);
}

TEST_F(RegistryFileEmulation, WritesThatChangeNothingCostNoFileWrite) {
  const std::string before = RawFile();  // UTF-8, as the test wrote it: any write-back shows
  auto write = [&](auto&& change) {
    UniqueKey key = Open(u"Software\\OvxTest");
    change(key.get());
  };
  write([](HKEY key) { EXPECT_EQ(Write(key, u"Text", REG_SZ, Wide(u"abc")), ERROR_SUCCESS); });
  write([](HKEY key) { EXPECT_EQ(Write(key, u"NUMBER", REG_DWORD, Bytes({10, 0, 0, 0})), ERROR_SUCCESS); });
  write([](HKEY key) { EXPECT_EQ(Write(key, u"EmptyZero", REG_SZ, {}), ERROR_SUCCESS); });
  write([](HKEY key) { EXPECT_EQ(RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND); });
  EXPECT_EQ(RawFile(), before);

  // The same bytes under another type are a change.
  write([](HKEY key) { EXPECT_EQ(Write(key, u"Text", REG_EXPAND_SZ, Wide(u"abc")), ERROR_SUCCESS); });
  EXPECT_NE(RawFile(), before);
  // Its name keeps the case in which it was first written.
  EXPECT_NE(machine_.ReadRegistry().find("\"Number\"=dword:0000000a"), std::string::npos);
}

TEST_F(RegistryFileEmulation, ReadsAgainAfterAnotherWriterReplacedTheFile) {
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  UniqueKey sub = Open(u"Software\\OvxTest\\Sub\\Leaf", KEY_READ);
  EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"abc"));
  machine_.WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"xyz\"\r\n");
  // The file is looked at when a key is opened.
  UniqueKey again = Open(u"Software\\OvxTest", KEY_READ);
  EXPECT_EQ(Read(again.get(), u"Text").data, Wide(u"xyz"));
  EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"xyz")) << "handles opened before see the new file too";
  EXPECT_EQ(Read(key.get(), u"Number").status, ERROR_FILE_NOT_FOUND);

  // A handle whose key the new file no longer has.
  EXPECT_EQ(Read(sub.get(), u"Deep").status, kErrorKeyDeleted);
}

// A file that no other writer has changed for a while is looked at only every few milliseconds
// when keys are opened: another writer's file is still seen soon by a caller that keeps opening
// keys, and what this process writes meanwhile is made on that file, not lost.
TEST_F(RegistryFileEmulation, AnotherWritersFileIsSeenSoonWhenTheOldOneWasLeftAlone) {
  const auto longAgo = fs::last_write_time(File()) - std::chrono::hours(1);
  // As another writer leaves it, dated long ago (as a copy that keeps its date would be).
  auto replaceLeftAlone = [&](const std::string& bytes) {
    fs::path temp = machine_.Root() / "other-writer.tmp";
    std::ofstream(temp, std::ios::binary) << bytes;
    fs::last_write_time(temp, longAgo);
    fs::rename(temp, File());
  };
  replaceLeftAlone("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"first\"\r\n");
  EXPECT_EQ(Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data, Wide(u"first"));
  EXPECT_EQ(Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data, Wide(u"first"));

  replaceLeftAlone("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"second\"\r\n");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data != Wide(u"second") &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data, Wide(u"second"));

  {
    UniqueKey key = Open(u"Software\\OvxTest");
    ASSERT_EQ(Write(key.get(), u"Mine", REG_SZ, Wide(u"kept")), ERROR_SUCCESS);
    replaceLeftAlone("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"third\"\r\n\"Theirs\"=\"x\"\r\n");
  }
  const std::string text = machine_.ReadRegistry();
  EXPECT_NE(text.find("\"Mine\"=\"kept\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Theirs\"=\"x\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Text\"=\"third\""), std::string::npos) << text;
  // Written back by this process: its own file is no change from another hand, and the next
  // writer's file is still seen.
  replaceLeftAlone("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"fourth\"\r\n");
  while (Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data != Wide(u"fourth") &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(Read(Open(u"Software\\OvxTest", KEY_READ).get(), u"Text").data, Wide(u"fourth"));
}

TEST_F(RegistryFileEmulation, UnsavedChangesAreMadeOnAnotherWritersFile) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(Write(key, u"Mine", REG_SZ, Wide(u"unsaved")), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"Number"), ERROR_SUCCESS);
  machine_.WriteRegistry(
      "[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Theirs\"=\"x\"\r\n\"Number\"=dword:00000007\r\n");
  // Until they are written, this process sees its own changes on the file it read.
  UniqueKey other = Open(u"Software\\OvxTest", KEY_READ);
  EXPECT_EQ(Read(other.get(), u"Mine").data, Wide(u"unsaved"));
  EXPECT_EQ(Read(other.get(), u"Theirs").status, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // Written back, they are made on the other writer's file: its values stay, this process's
  // write and delete are there too, and what it only read is not written over theirs.
  std::string text = machine_.ReadRegistry();
  EXPECT_NE(text.find("\"Mine\"=\"unsaved\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Theirs\"=\"x\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Number\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Text\"=\"abc\""), std::string::npos) << text;
  EXPECT_EQ(Read(other.get(), u"Theirs").data, Wide(u"x"));
}

TEST_F(RegistryFileEmulation, FollowsOvxMachineToAnotherMachine) {
  {
    TestMachine other;
    other.WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\OvxTest]\r\n\"Text\"=\"other\"\r\n");
    UniqueKey key = Open(u"Software\\OvxTest", KEY_ALL_ACCESS);
    EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"other"));
    Write(key.get(), u"Written", REG_SZ, Wide(u"there"));
    key.reset();
    EXPECT_NE(other.ReadRegistry().find("\"Written\"=\"there\""), std::string::npos);
  }
  UniqueKey key = Open(u"Software\\OvxTest", KEY_READ);
  EXPECT_EQ(Read(key.get(), u"Text").data, Wide(u"abc"));
  EXPECT_EQ(Read(key.get(), u"Written").status, ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryFileEmulation, MissingFileIsAnEmptyRegistryUntilWritten) {
  fs::remove(File());
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  UniqueKey root = Open(nullptr, KEY_ALL_ACCESS, HKEY_CURRENT_USER);
  ASSERT_EQ(Write(root.get(), u"V", REG_DWORD, Bytes({1, 0, 0, 0})), ERROR_SUCCESS);
  root.reset();
  EXPECT_EQ(machine_.ReadRegistry(),
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER]\r\n\"V\"=dword:00000001\r\n\r\n");
}

TEST_F(RegistryFileEmulation, WritesThroughAPredefinedRootAreSavedAtOnce) {
  ASSERT_EQ(Write(HKEY_CURRENT_USER, u"Now", REG_SZ, Wide(u"saved")), ERROR_SUCCESS);
  EXPECT_NE(machine_.ReadRegistry().find("[HKEY_CURRENT_USER]\r\n\"Now\"=\"saved\""), std::string::npos);
}

TEST_F(RegistryFileEmulation, UnsavedChangesAreWrittenWhenTheProcessEnds) {
  EXPECT_EXIT(
      {
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\OvxTest", 0, KEY_ALL_ACCESS, &key);
        Write(key, u"AtExit", REG_SZ, Wide(u"kept"));
        std::exit(0);  // the key is never closed
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(machine_.ReadRegistry().find("\"AtExit\"=\"kept\""), std::string::npos);
}

}  // namespace
