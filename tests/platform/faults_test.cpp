// The fault list that tests use (platform/faults.h): a fault removed, by its scope or by its id,
// takes no other fault with it. Observed through GetEnvironmentVariableW on a fresh machine,
// whose SystemDrive, SystemRoot and windir are set.
#include <gtest/gtest.h>

#include <string>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/text.h"
#include "test_machine.h"

namespace {

using namespace platform;
using ovx::testing::TestMachine;

// Which of the three variables' look-ups fail with the injected ERROR_ACCESS_DENIED, e.g. "D-W".
std::string FailingLookups() {
  struct Lookup {
    const WCHAR* name;
    char letter;
  } const lookups[] = {{u"SystemDrive", 'D'}, {u"SystemRoot", 'R'}, {u"windir", 'W'}};
  std::string result;
  for (const auto& lookup : lookups) {
    WCHAR buffer[64];
    const bool failed = GetEnvironmentVariableW(lookup.name, buffer, 64) == 0 && GetLastError() == ERROR_ACCESS_DENIED;
    result += failed ? lookup.letter : '-';
  }
  return result;
}

faults::Fault DenyAlways(const WCHAR* name) {
  return {"GetEnvironmentVariableW", ERROR_ACCESS_DENIED, name, 0, 0};
}

TEST(Faults, AFaultEndsWithoutTakingOthersWithIt) {
  TestMachine machine;
  ASSERT_EQ(FailingLookups(), "---");
  const faults::FaultId kept = faults::Inject(DenyAlways(u"SystemRoot"));
  {
    faults::ScopedFault outer(DenyAlways(u"SystemDrive"));
    {
      faults::ScopedFault inner(DenyAlways(u"windir"));
      EXPECT_EQ(FailingLookups(), "DRW");
    }
    EXPECT_EQ(FailingLookups(), "DR-");  // the inner scope took only its own
  }
  EXPECT_EQ(FailingLookups(), "-R-");  // the one injected outside every scope stays
  faults::Remove(kept);
  EXPECT_EQ(FailingLookups(), "---");
}

TEST(Faults, ClearAllRemovesEveryFault) {
  TestMachine machine;
  faults::Inject(DenyAlways(u"SystemDrive"));
  faults::ScopedFault scoped(DenyAlways(u"windir"));
  ASSERT_EQ(FailingLookups(), "D-W");
  faults::ClearAll();
  EXPECT_EQ(FailingLookups(), "---");
}

}  // namespace
