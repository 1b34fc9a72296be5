// Whether the environment variable OVX_FAULTS can make platform calls fail depends on the build
// alone: CTest sets it for this program to fail every call below. A build with fault injection
// (OVX_FAULT_INJECTION, the test presets) must obey it; a shipping build (preset "release") must
// not notice it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "platform/crt.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace {

using namespace platform;

constexpr bool kFaultInjectionBuilt = OVX_FAULT_INJECTION_BUILT;

TEST(FaultsFromTheEnvironment, EveryProbedCallIsListed) {
  const char* faults = std::getenv("OVX_FAULTS");
  ASSERT_NE(faults, nullptr) << "CTest sets OVX_FAULTS for this program";
  for (std::string_view call : {"GetEnvironmentVariableW", "CreateEventW", "MultiByteToWideChar", "_wsplitpath_s"}) {
    EXPECT_NE(std::string_view(faults).find(call), std::string_view::npos) << call;
  }
}

TEST(FaultsFromTheEnvironment, FailCallsOnlyInABuildWithFaultInjection) {
  struct Case {
    const char* call;
    std::function<bool()> succeeds;
  } const cases[] = {
      {"GetEnvironmentVariableW",
       [] {
         WCHAR value[8] = {};
         return GetEnvironmentVariableW(u"OVX_FAULT_PROBE", value, 8) == 3 && WStringView(value) == u"yes";
       }},
      {"CreateEventW",
       [] {
         UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
         return event.get() != nullptr;
       }},
      {"MultiByteToWideChar",
       [] {
         WCHAR wide[8] = {};
         return MultiByteToWideChar(CP_UTF8, 0, "abc", 3, wide, 8) == 3;
       }},
      {"_wsplitpath_s",
       [] {
         WCHAR drive[4] = {};
         return _wsplitpath_s(u"C:\\x.txt", drive, 4, nullptr, 0, nullptr, 0, nullptr, 0) == 0 &&
                WStringView(drive) == u"C:";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.succeeds(), !kFaultInjectionBuilt);
  }
}

}  // namespace
