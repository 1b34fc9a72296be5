#include "broker_wire.h"

#include <sstream>
#include <string_view>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include "framework/event_archive.h"

namespace relaybus::wire {

std::filesystem::path EndpointPath(const std::filesystem::path& machineRoot) {
  return machineRoot / "broker" / "relaybus.ipc";
}

std::string EndpointAddress(const std::filesystem::path& machineRoot) {
  return "ipc://" + EndpointPath(machineRoot).string();
}

std::string ToArchive(const EventData& record) {
  std::ostringstream text;
  {
    boost::archive::text_oarchive archive(text);
    archive << record;
  }
  return text.str();
}

std::unique_ptr<EventData> FromArchive(const std::string& text, std::string* reason) {
  // The archive's own header reader sizes its signature from the input before any check of
  // ours runs: refuse anything that does not start with the header the broker writes.
  static constexpr std::string_view kHeader = "22 serialization::archive ";
  if (text.compare(0, kHeader.size(), kHeader) != 0) {
    if (reason != nullptr) *reason = "not a record archive";
    return nullptr;
  }
  auto record = std::make_unique<EventData>();
  try {
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    archive >> *record;
  } catch (const std::exception& error) {
    if (reason != nullptr) *reason = error.what();
    return nullptr;
  }
  return record;
}

}  // namespace relaybus::wire
