// Records archived on one side of a library boundary and loaded on the other, as the module
// library and the broker library exchange them: each links the serialization library and its
// registries on its own.
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <boost/serialization/base_object.hpp>

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/event_archive.h"
#include "platform/dynlib.h"
#include "platform/errors.h"
#include "test_machine.h"

namespace {
// A record type known only to this program.
class LocalRecord : public EventData {
 public:
  std::int32_t Count = 0;

  template <class Archive>
  void serialize(Archive& archive, unsigned int /*version*/) {
    archive& boost::serialization::base_object<EventData>(*this);
    archive& Count;
  }
};
}  // namespace

BOOST_CLASS_EXPORT_GUID(LocalRecord, "LocalRecord")

namespace {

using SaveFunction = std::size_t (*)(const EventData*, char*, std::size_t);
using LoadFunction = EventData* (*)(const char*, std::size_t);
using DerivedFunction = std::int32_t (*)(std::int32_t);

std::string SaveHere(const EventData* record) {
  std::ostringstream out;
  {
    boost::archive::text_oarchive archive(out);
    archive << record;
  }
  return out.str();
}

std::unique_ptr<EventData> LoadHere(const std::string& text) {
  std::istringstream in(text);
  boost::archive::text_iarchive archive(in);
  EventData* record = nullptr;
  archive >> record;
  return std::unique_ptr<EventData>(record);
}

void Fill(EventData& record) {
  record.Source = u"OVX.Service";
  record.Type = u"RequestPolicy";
  record.CodeA = 7;
  record.Sender = u"Hardening";
  record.CodeB = -3;
  record.TextB = u"b";
  record.Value = 42;
  record.Subject = u"OVX.Service.ApplyFileHardenPolicy";
  record.SetPayload("\x01\x02\x03\xFF", 4);
  record.Entries.push_back({1, u"k", u"v"});
}

// The library stays loaded until the program ends, so that its static objects go with the
// program's own at exit, as the agent's libraries do.
class ArchivePeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const WString path = (ovx::testing::BinDir() / OVX_ARCHIVE_PEER).u16string();
    library = platform::LoadLibraryW(path.c_str());
  }
  void SetUp() override {
    ASSERT_NE(library, nullptr) << OVX_ARCHIVE_PEER << ": error " << platform::GetLastError();
    save = platform::GetProcAddressAs<SaveFunction>(library, "OvxArchivePeerSave");
    load = platform::GetProcAddressAs<LoadFunction>(library, "OvxArchivePeerLoad");
    derived = platform::GetProcAddressAs<DerivedFunction>(library, "OvxArchivePeerDerivedRoundTrip");
    ASSERT_NE(save, nullptr);
    ASSERT_NE(load, nullptr);
    ASSERT_NE(derived, nullptr);
  }

  std::string SaveThere(const EventData& record) const {
    std::string text(save(&record, nullptr, 0), '\0');
    EXPECT_EQ(save(&record, text.data(), text.size()), text.size());
    return text;
  }
  std::unique_ptr<EventData> LoadThere(const std::string& text) const {
    return std::unique_ptr<EventData>(load(text.data(), text.size()));
  }

  static inline platform::HMODULE library = nullptr;
  SaveFunction save = nullptr;
  LoadFunction load = nullptr;
  DerivedFunction derived = nullptr;
};

TEST_F(ArchivePeer, BothSidesWriteTheSameText) {
  EventData record;
  Fill(record);
  EXPECT_EQ(SaveThere(record), SaveHere(&record));
  EXPECT_EQ(SaveThere(EventData()), SaveHere(std::make_unique<EventData>().get()));
}

TEST_F(ArchivePeer, RecordSavedOnOneSideLoadsOnTheOther) {
  EventData record;
  Fill(record);
  const std::string text = SaveHere(&record);

  // Made by the library, read and deleted here.
  const auto there = LoadThere(text);
  ASSERT_NE(there, nullptr);
  EXPECT_EQ(SaveHere(there.get()), text);

  const auto here = LoadHere(SaveThere(record));
  ASSERT_NE(here, nullptr);
  EXPECT_EQ(here->Subject, record.Subject);
  EXPECT_EQ(SaveHere(here.get()), text);
}

TEST_F(ArchivePeer, EachSideKnowsItsOwnDerivedRecords) {
  EXPECT_EQ(derived(77), 77);
  EXPECT_EQ(derived(-5), -5);

  // This program's own derived record, while the library holds registrations of its own. (Whether
  // one side knows the other's derived types depends on whether they share one serialization
  // library: each DLL links its own, a Linux process shares one.)
  LocalRecord local;
  local.Count = 3;
  const auto back = LoadHere(SaveHere(&local));
  ASSERT_NE(dynamic_cast<const LocalRecord*>(back.get()), nullptr);
  EXPECT_EQ(static_cast<const LocalRecord&>(*back).Count, 3);
}

}  // namespace
