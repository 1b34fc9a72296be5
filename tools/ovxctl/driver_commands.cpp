// driver show, driver journal and log: what the driver holds and was sent (read through
// ReadDriverCommitted / ReadDriverJournal, which know where this platform's driver keeps it), and
// the module's log.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <vector>

#include "driver/driver_contract.h"
#include "driver/driver_query.h"
#include "ovxctl.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace ovxctl {
namespace {

const char* const kLists[] = {"files", "directories", "registry"};

// Nothing to read (exit 3) or unreadable (exit 1): the reason on stderr, and in the JSON.
int NotRead(const CommonOptions& common, const Machine& machine, const DriverRecords& records) {
  Complain(records.error);
  if (common.json) Emit({{"machine", machine.root.string()}, {"error", records.error}});
  return records.status;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

// The last `last` lines (all of them for 0).
void KeepLast(std::vector<std::string>& lines, std::size_t last) {
  if (last != 0 && lines.size() > last) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(last));
}

std::optional<std::vector<std::uint8_t>> FromHex(const std::string& text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// The system's text for a Win32 code, without its line break; empty when it has none.
std::string ErrorText(std::uint32_t code) {
  platform::WCHAR* text = nullptr;
  const auto length = platform::FormatMessageW(platform::FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                                   platform::FORMAT_MESSAGE_FROM_SYSTEM |
                                                   platform::FORMAT_MESSAGE_IGNORE_INSERTS,
                                               nullptr, code, platform::LANG_USER_DEFAULT,
                                               reinterpret_cast<platform::WCHAR*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return {};
  std::string utf8 = platform::ToUtf8(WStringView(text, length));
  platform::LocalFree(text);
  while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r' || utf8.back() == ' ')) utf8.pop_back();
  return utf8;
}

std::string FileLine(const json& entry) {
  return std::to_string(entry.value("flags", 0u)) + "  " + entry.value("fileName", std::string());
}

// Whole-key entries have no value name.
std::string ValueOrWholeKey(const json& entry) {
  const std::string value = entry.value("valueName", std::string());
  return value.empty() ? "(whole key)" : value;
}

void PrintRegistryTable(const json& entries, const std::string& indent) {
  std::size_t width = 3;
  for (const auto& entry : entries) width = std::max(width, entry.value("keyName", std::string()).size());
  std::cout << indent << std::left << std::setw(static_cast<int>(width)) << "KEY" << "  VALUE\n";
  for (const auto& entry : entries) {
    std::cout << indent << std::left << std::setw(static_cast<int>(width)) << entry.value("keyName", std::string())
              << "  " << ValueOrWholeKey(entry) << "\n";
  }
}

void RenderShow(const json& result) {
  std::cout << "driver of " << result["machine"].get<std::string>() << ": "
            << (!result["served"].get<bool>()      ? "not running (as it last wrote)"
                : !result["answering"].get<bool>() ? "not answering (as it last wrote)"
                                                   : "running")
            << "\n";
  for (const char* list : kLists) {
    const json& section = result[list];
    const json& entries = section["entries"];
    std::cout << "\n" << list << ": ";
    if (section["committedAt"].is_null()) {
      std::cout << "never committed\n";
      continue;
    }
    std::cout << entries.size() << " committed at " << section["committedAt"].get<std::string>() << "\n";
    if (entries.empty()) continue;
    if (std::string(list) == "registry") {
      PrintRegistryTable(entries, "  ");
    } else {
      std::cout << "  FLAGS  NAME\n";
      for (const auto& entry : entries) {
        std::cout << "  " << std::left << std::setw(5) << entry.value("flags", 0u) << "  "
                  << entry.value("fileName", std::string()) << "\n";
      }
    }
  }
}

void RenderJournal(const json& result) {
  std::cout << "driver journal of " << result["machine"].get<std::string>() << ": " << result["total"].get<std::size_t>()
            << " requests";
  if (result.contains("last")) std::cout << ", the last " << result["last"].get<std::size_t>();
  if (result.contains("refusalsLeftOut")) {
    std::cout << " (and " << result["refusalsLeftOut"].get<std::uintmax_t>()
              << " refused requests the driver counted but did not journal)";
  }
  if (result.contains("olderNotHeld")) {
    std::cout << " (and " << result["olderNotHeld"].get<std::uintmax_t>() << " older requests the driver no longer holds)";
  }
  std::cout << "\n";
  for (const auto& request : result["requests"]) {
    std::cout << request["time"].get<std::string>() << "  " << std::left << std::setw(22)
              << request["command"].get<std::string>() << std::right << std::setw(5)
              << request["length"].get<std::size_t>() << " bytes  answer " << request["answer"].get<std::uint32_t>();
    // Success is the rule; a refusal says why.
    const std::string text = request["answerText"].get<std::string>();
    if (request["answer"].get<std::uint32_t>() != 0 && !text.empty()) std::cout << " (" << text << ")";
    if (request.contains("records")) std::cout << "  " << request["records"].size() << " records";
    std::cout << "\n";
    if (request.contains("reason")) std::cout << "    driver: " << request["reason"].get<std::string>() << "\n";
    if (request.contains("decodeError")) std::cout << "    cannot decode: " << request["decodeError"].get<std::string>() << "\n";
    if (!request.contains("records")) continue;
    for (const auto& record : request["records"]) {
      if (record.contains("keyName")) {
        std::cout << "    " << record["keyName"].get<std::string>() << "  " << ValueOrWholeKey(record) << "\n";
      } else {
        std::cout << "    " << FileLine(record) << "\n";
      }
    }
  }
}

json LogEntry(const std::string& line) {
  // "<time> <level> <module> <text>"
  std::istringstream in(line);
  std::string time, level, module;
  if (in >> time >> level >> module && !level.empty() &&
      std::all_of(level.begin(), level.end(), [](char c) { return c >= '0' && c <= '9'; }) && level.size() <= 3) {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return {{"time", time}, {"level", std::stoi(level)}, {"module", module}, {"text", text}};
  }
  return {{"text", line}};
}

}  // namespace

// One journal line as a decoded request: list requests are read back with the contract's own
// parsers, so a request the driver could not read shows why.
json DecodeJournalLine(const json& line) {
  const auto code = line.value("code", std::uint32_t{0});
  const std::string name(ovxdriver::CommandShortName(code));
  const auto answer = line.value("answer", std::uint32_t{0});
  json request = {
      {"time", line.value("time", std::string())},
      {"command", name.empty() ? line.value("codeHex", std::to_string(code)) : name},
      {"code", code},
      {"length", line.value("length", std::size_t{0})},
      {"answer", answer},
      {"answerText", ErrorText(answer)},
  };
  if (line.contains("reason")) request["reason"] = line["reason"];
  const bool files = code == ovxdriver::HARDEN_FILES || code == ovxdriver::HARDEN_DIRECTORY;
  const bool registry = code == ovxdriver::HARDEN_REGISTRY;
  if (!files && !registry) return request;
  const auto bytes = FromHex(line.value("bytes", std::string()));
  if (!bytes) {
    request["decodeError"] = "the journal's bytes are not hex";
    return request;
  }
  const ovxdriver::ParsedRequest parsed = files ? ovxdriver::ParseFileRequest(bytes->data(), bytes->size())
                                                : ovxdriver::ParseRegistryRequest(bytes->data(), bytes->size());
  if (line.value("bytesCut", false)) {
    request["decodeError"] = "the journal quotes only the first " + std::to_string(bytes->size()) + " bytes";
  } else if (!parsed) {
    request["decodeError"] = parsed.reason + " (offset " + std::to_string(parsed.offset) + ")";
  } else {
    request["records"] = files ? ovxdriver::FileEntries(parsed.files) : ovxdriver::RegistryEntries(parsed.registry);
  }
  return request;
}

int DriverShow(const CommonOptions& common) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  DriverRecords records = ReadDriverCommitted(*machine);
  if (records.status != kExitOk) return NotRead(common, *machine, records);
  const DriverReach reach = records.reach ? *records.reach : ProbeDriver();
  json result = {{"machine", machine->root.string()}};
  result.update(records.where);
  result["served"] = reach.served;
  result["answering"] = reach.answering;
  for (const char* list : kLists) result[list] = std::move(records.committed[list]);
  Print(common, result, RenderShow);
  return kExitOk;
}

int DriverJournal(const CommonOptions& common, std::size_t last) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  DriverRecords records = ReadDriverJournal(*machine);
  if (records.status != kExitOk) return NotRead(common, *machine, records);
  std::vector<std::string>& lines = records.journalLines;
  // Notes of refused requests the driver left out are counted, not listed.
  std::uintmax_t leftOut = 0;
  std::erase_if(lines, [&](const std::string& line) {
    if (line.find("\"suppressedRefusals\"") == std::string::npos) return false;
    const json note = json::parse(line, nullptr, false);
    if (note.is_discarded() || !note.is_object() || !note.contains("suppressedRefusals")) return false;
    leftOut += note.value("suppressedRefusals", std::uintmax_t{0});
    return true;
  });
  const std::size_t total = lines.size();
  KeepLast(lines, last);
  const bool cut = lines.size() < total;
  json requests = json::array();
  std::size_t unreadable = 0;
  for (const auto& line : lines) {
    const json parsed = json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      ++unreadable;
      continue;
    }
    try {
      requests.push_back(DecodeJournalLine(parsed));
    } catch (const json::exception&) {
      ++unreadable;  // a field of the wrong type
    }
  }
  if (unreadable > 0) Complain(std::to_string(unreadable) + " unreadable lines in " + records.whereText + " left out");
  json result = {{"machine", machine->root.string()}};
  result.update(records.where);
  result["total"] = total;
  if (cut) result["last"] = last;
  if (leftOut > 0) result["refusalsLeftOut"] = leftOut;
  if (records.notHeld > 0) result["olderNotHeld"] = records.notHeld;
  result["requests"] = std::move(requests);
  if (unreadable > 0) result["unreadableLines"] = unreadable;
  Print(common, result, RenderJournal);
  return kExitOk;
}

int Log(const CommonOptions& common, std::size_t last) {
  auto machine = OpenMachine(common);
  if (!machine) return kExitUsage;
  const fs::path path = machine->root / "logs" / "quillog.log";
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    const std::string message = "the module has written no log on this machine (no " + path.string() + ")";
    Complain(message);
    if (common.json) Emit({{"machine", machine->root.string()}, {"error", message}});
    return kExitNothingYet;
  }
  std::vector<std::string> lines = ReadLines(path);
  const std::size_t total = lines.size();
  KeepLast(lines, last);
  if (!common.json) {
    for (const auto& line : lines) std::cout << line << "\n";
    return kExitOk;
  }
  json entries = json::array();
  for (const auto& line : lines) entries.push_back(LogEntry(line));
  Emit({{"machine", machine->root.string()}, {"logFile", path.string()}, {"total", total}, {"lines", std::move(entries)}});
  return kExitOk;
}

}  // namespace ovxctl
