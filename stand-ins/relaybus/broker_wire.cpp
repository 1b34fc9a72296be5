#include "broker_wire.h"

#include <sstream>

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
