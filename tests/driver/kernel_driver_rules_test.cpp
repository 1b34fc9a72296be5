// The kernel-mode driver's rules (stand-ins/driver/windows/ovxd_rules.c, plain C) held against
// the driver stand-in's own: the same verdict and fault offset for every request, the same
// reading of every refusal setting; and the reader of the kernel driver's state query.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/driver_contract.h"
#include "driver/driver_query.h"
#include "driver_stand_in.h"
#include "malformed_requests.h"
#include "ovxd_rules.h"

namespace {

using namespace ovxdriver;
using ovx::testing::requests::Bytes;
using ovx::testing::requests::kMalformed;
using ovx::testing::requests::Poke32;
using ovx::testing::requests::Put32;

// Both checks on one request: they agree on the verdict, the records and the fault's offset.
void ExpectSameVerdict(const Bytes& request, bool registry, const std::string& what) {
  const ParsedRequest parsed = registry ? ParseRegistryRequest(request.data(), request.size())
                                        : ParseFileRequest(request.data(), request.size());
  std::uint32_t records = 0;
  std::uint32_t offset = 0;
  const int passes = registry ? ovxd_check_registry_request(request.data(), request.size(), &records, &offset)
                              : ovxd_check_file_request(request.data(), request.size(), &records, &offset);
  ASSERT_EQ(passes == 1, parsed.ok) << what << ": " << parsed.reason;
  if (parsed.ok) {
    EXPECT_EQ(records, parsed.files.size() + parsed.registry.size()) << what;
  } else {
    EXPECT_EQ(offset, parsed.offset) << what << ": " << parsed.reason;
  }
}

TEST(KernelDriverRules, AgreeWithTheContractOnEveryMalformedCase) {
  for (const auto& c : kMalformed) ExpectSameVerdict(c.make(), c.registry, c.name);
  ExpectSameVerdict(BuildFileRequest({{16, WString(2039, u'a')}}), false, "4096 bytes");
  ExpectSameVerdict(BuildRegistryRequest({{u"K", u"r1", u"Run", u"r2"}, {u"", u"", u"", u""}}), true, "two keys");
}

// Requests the module could send, with one to three bytes or length fields changed at random:
// most become malformed in every way the layout allows.
TEST(KernelDriverRules, AgreeWithTheContractOnMutatedRequests) {
  const std::vector<std::pair<Bytes, bool>> seeds = {
      {BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\a.txt"}, {16, u"b"}, {7, u""}}), false},
      {BuildRegistryRequest({{u"\\Registry\\Machine\\SOFTWARE\\T", u"", u"Run", u""}, {u"K", u"r", u"v", u"s"}}), true},
      {BuildRegistryRequest({{u"K", u"", u"", u""}}), true},
  };
  std::mt19937 random(20240601);
  for (int round = 0; round < 30000; ++round) {
    const auto& [seed, registry] = seeds[round % seeds.size()];
    Bytes request = seed;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < changes; ++i) {
      const std::size_t at = random() % request.size();
      switch (random() % 4) {
        case 0:
          request[at] = static_cast<std::uint8_t>(random());
          break;
        case 1:
          request[at] = 0;
          break;
        case 2:  // a small length or offset, where one is read
          if (at + 4 <= request.size()) Poke32(request, at & ~std::size_t{1}, static_cast<std::uint32_t>(random() % 96));
          break;
        default:  // cut or grown, TotalLength kept in step or not
          request.resize(request.size() + (random() % 2 == 0 ? 2 : -2));
          if (random() % 2 == 0 && request.size() >= 4) Poke32(request, 0, static_cast<std::uint32_t>(request.size()));
          break;
      }
    }
    ExpectSameVerdict(request, registry, "round " + std::to_string(round));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(KernelDriverRules, ReadRefusalSettingsAsTheStandInDoes) {
  const char* texts[] = {"HARDEN_FILES=5",       "OVXDriverAccess::ACTIVATE=0x224@2", "0xA5002487=158",
                         "12=1",                 "COMMIT_FILES_LIST=4294967295@0x10", "HARDEN_FILES",
                         "NOPE=5",               "HARDEN_FILES=0",                    "HARDEN_FILES=x",
                         "HARDEN_FILES=5@",      "=5",                                "HARDEN_FILES=4294967296",
                         "harden_files=5",       "0x=5",                              "HARDEN_FILES=5@1@2",
                         "HARDEN_FILES=-5",      "OVXDriverAccess::=5",               "HARDEN_FILES==5"};
  for (const char* text : texts) {
    for (bool always : {false, true}) {
      ovxd_refusal refusal{};
      const int parsed = ovxd_parse_refusal(text, std::strlen(text), always ? 1 : 0, &refusal);
      try {
        const ovx::standin::Refusal expected = ovx::standin::ParseRefusal(text, always);
        ASSERT_EQ(parsed, 1) << text;
        EXPECT_EQ(refusal.code, expected.code) << text;
        EXPECT_EQ(refusal.error, expected.error) << text;
        EXPECT_EQ(refusal.times, expected.times) << text;
        EXPECT_EQ(refusal.skip, expected.skip) << text;
      } catch (const std::invalid_argument&) {
        EXPECT_EQ(parsed, 0) << text;
      }
    }
  }
}

TEST(KernelDriverRules, RefusalsSkipThenRefuseOnceOrAlwaysInOrder) {
  ovxd_refusal refusals[] = {{HARDEN_FILES, 5, 1, 1}, {HARDEN_FILES, 6, 0, 0}, {ACTIVATE, 548, 0, 0}};
  const std::uint32_t expected[] = {0, 5, 6, 6};
  for (std::uint32_t answer : expected) EXPECT_EQ(ovxd_take_refusal(refusals, 3, HARDEN_FILES), answer);
  EXPECT_EQ(ovxd_take_refusal(refusals, 3, ACTIVATE), 548u);
  EXPECT_EQ(ovxd_take_refusal(refusals, 3, ACTIVATE), 548u);
  EXPECT_EQ(ovxd_take_refusal(refusals, 3, DEACTIVATE), 0u);
  for (const auto& command : kCommands) EXPECT_EQ(ovxd_is_command(command.code), 1) << command.name;
  EXPECT_EQ(ovxd_is_command(0), 0);
  EXPECT_EQ(ovxd_is_command(OVXD_QUERY_STATE), 0);
}

// An answer as the driver writes it: header, three lists, journal.
Bytes Answer(const std::vector<Bytes>& files, const std::vector<std::pair<std::uint32_t, Bytes>>& journal) {
  Bytes body;
  auto put64 = [&](std::uint64_t value) {
    Put32(body, static_cast<std::uint32_t>(value));
    Put32(body, static_cast<std::uint32_t>(value >> 32));
  };
  put64(0);  // directories: never committed
  Put32(body, 0);
  put64(133801992000000000ull);  // files: 2025-01-01T10:00:00.000Z
  Put32(body, static_cast<std::uint32_t>(files.size()));
  for (const Bytes& request : files) body.insert(body.end(), request.begin(), request.end());
  put64(0);
  Put32(body, 0);
  Put32(body, static_cast<std::uint32_t>(journal.size()));
  for (const auto& [code, bytes] : journal) {
    put64(133801992000000000ull);
    Put32(body, code);
    Put32(body, code == 0 ? 1 : 0);
    Put32(body, static_cast<std::uint32_t>(bytes.size()));
    Put32(body, code == 0 ? OVXD_REASON_UNKNOWN_CODE : OVXD_REASON_NONE);
    Put32(body, 0);
    Put32(body, static_cast<std::uint32_t>(bytes.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
  }
  Bytes answer;
  for (std::uint32_t value : {OVXD_QUERY_MAGIC, OVXD_QUERY_VERSION, static_cast<std::uint32_t>(body.size()), 7u,
                              static_cast<std::uint32_t>(journal.size()), 0u}) {
    Put32(answer, value);
  }
  answer.insert(answer.end(), body.begin(), body.end());
  return answer;
}

TEST(KernelDriverQuery, ReadsTheAnswerInTheStandInsShape) {
  const Bytes batch1 = BuildFileRequest({{16, u"\\Device\\HarddiskVolume2\\a"}});
  const Bytes batch2 = BuildFileRequest({{3, u"b"}, {16, u"c"}});
  const Bytes answer = Answer({batch1, batch2}, {{HARDEN_FILES, batch1}, {0, {}}});
  const DriverQuery query = ReadQueryAnswer(answer.data(), answer.size());
  ASSERT_TRUE(query.Ok()) << query.error;
  EXPECT_EQ(query.committed,
            nlohmann::json::parse(R"({"directories": {"committedAt": null, "entries": []},
      "files": {"committedAt": "2025-01-01T10:00:00.000Z", "entries": [
        {"fileName": "\\Device\\HarddiskVolume2\\a", "flags": 16}, {"fileName": "b", "flags": 3},
        {"fileName": "c", "flags": 16}]},
      "registry": {"committedAt": null, "entries": []}})"));
  ASSERT_EQ(query.journal.size(), 2u);
  EXPECT_EQ(query.journal[0]["command"], "HARDEN_FILES");
  EXPECT_EQ(query.journal[0]["codeHex"], "0xA5002467");
  EXPECT_EQ(query.journal[0]["bytes"].get<std::string>().substr(0, 8), "44000000");  // TotalLength 68
  EXPECT_FALSE(query.journal[0].contains("reason"));
  EXPECT_TRUE(query.journal[1]["command"].is_null());
  EXPECT_EQ(query.journal[1]["reason"], "unknown control code");
  EXPECT_EQ(query.received, 2u);
}

TEST(KernelDriverQuery, RefusesAnAnswerCutShortAtAnyByteOrWithBytesToSpare) {
  const Bytes batch = BuildFileRequest({{16, u"a"}});
  const Bytes answer = Answer({batch}, {{HARDEN_REGISTRY, BuildRegistryRequest({{u"K", u"", u"Run", u""}})}});
  ASSERT_TRUE(ReadQueryAnswer(answer.data(), answer.size()).Ok());
  for (std::size_t size = 0; size < answer.size(); ++size) {
    EXPECT_FALSE(ReadQueryAnswer(answer.data(), size).Ok()) << size;
  }
  Bytes longer = answer;
  longer.push_back(0);
  EXPECT_FALSE(ReadQueryAnswer(longer.data(), longer.size()).Ok());
  Bytes wrongMagic = answer;
  wrongMagic[0] ^= 1;
  EXPECT_FALSE(ReadQueryAnswer(wrongMagic.data(), wrongMagic.size()).Ok());
}

}  // namespace
