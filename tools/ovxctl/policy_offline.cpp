// Reads a policy with the module's own code: the file policy element by element through the
// module's element handlers (the walk ParseData makes), the registry policy through ParseRegData,
// its entries then matched to the elements that produced them in document order.
#include "policy_offline.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/uuid/detail/sha1.hpp>
#include <pugixml.hpp>

#include "config/path_variables.h"
#include "driver/driver_contract.h"
#include "logging/memory_logger.h"
#include "module/commit_requests.h"
#include "module/hardening.h"
#include "module/policy_document.h"
#include "platform/agent/console.h"
#include "platform/text.h"

namespace ovxctl {
namespace {

// The module object gets this name, so that what its construction logs on the machine is
// told apart from the running module's lines.
constexpr const char16_t* kModuleName = u"ovxctl";

// Uses the field names EntryIdentity reads, so offline entries compare with the driver's journal
// records.
json FileEntryJson(const FileEntry& entry) {
  return {{"flags", entry.Flags}, {"fileName", platform::ToUtf8(entry.FileName)}};
}

// The four texts EntryIdentity joins for a registry entry.
json RegistryEntryJson(const RegistryEntry& entry) {
  return {{"keyName", platform::ToUtf8(entry.KeyName)},
          {"valueName", platform::ToUtf8(entry.ValueName)},
          {"reserved1", platform::ToUtf8(entry.Reserved1)},
          {"reserved2", platform::ToUtf8(entry.Reserved2)}};
}

// The requests of one packed list, each read back with the driver's parser to count its records.
void AddRequests(const PackResult& packed, json& requests, json& tooLarge) {
  // Each packed request is parsed back with the driver's parser of its kind to count its records.
  // The count comes from the parser's result even when a decodeError is recorded, and an empty
  // request counts 0 without parsing.
  for (const PackedRequest& request : packed.requests) {
    json shown = {{"command", std::string(ovxdriver::CommandShortName(request.command))},
                  {"code", request.command},
                  {"bytes", request.bytes.size()}};
    std::size_t records = 0;
    if (!request.bytes.empty()) {
      const bool registry = request.command == ovxdriver::HARDEN_REGISTRY;
      const ovxdriver::ParsedRequest parsed =
          registry ? ovxdriver::ParseRegistryRequest(request.bytes.data(), request.bytes.size())
                   : ovxdriver::ParseFileRequest(request.bytes.data(), request.bytes.size());
      if (!parsed) shown["decodeError"] = parsed.reason + " (offset " + std::to_string(parsed.offset) + ")";
      records = registry ? parsed.registry.size() : parsed.files.size();
    }
    shown["records"] = records;
    requests.push_back(std::move(shown));
  }
  for (const WString& name : packed.tooLarge) tooLarge.push_back(platform::ToUtf8(name));
}

// Lines and columns of a document, from the byte offsets the XML library gives its nodes. The
// library parses a UTF-16 or UTF-32 document converted to UTF-8, so offsets are taken in that
// text; a document in another encoding gets no places.
class DocumentPlaces {
 public:
  // Detects a UTF-16 byte order mark (FF FE little-endian, FE FF big-endian) and converts to
  // UTF-8, so offsets match the text the XML library parsed. A zero in the first two bytes without
  // a mark leaves lineStarts_ empty, and then Place does nothing.
  explicit DocumentPlaces(const std::string& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
      const bool little = data[0] == 0xFF;
      WString wide;
      wide.reserve(bytes.size() / 2);
      // Takes bytes in pairs; an odd last byte is left out.
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Little-endian puts the low byte first: bytes 3C 00 give U+003C, "<".
        wide.push_back(static_cast<char16_t>(little ? data[i] | (data[i + 1] << 8) : (data[i] << 8) | data[i + 1]));
      }
      text_ = platform::ToUtf8(wide);
    } else if (bytes.size() >= 2 && (data[0] == 0 || data[1] == 0)) {
      return;  // UTF-16 or UTF-32 without a mark: no places
    } else {
      text_ = bytes;
    }
    // Holds the offset where each line starts: the text "a\nbc" gives 0 and 2.
    lineStarts_.push_back(0);
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n') lineStarts_.push_back(i + 1);
    }
  }

  // A negative offset, or one past the text, leaves line and column at 0, which ElementJson reads
  // as no place.
  void Place(const pugi::xml_node& node, PolicyElement& element) const {
    const std::ptrdiff_t offset = node.offset_debug();
    if (lineStarts_.empty() || offset < 0 || static_cast<std::size_t>(offset) > text_.size()) return;
    // The library gives the offset of the name; the element starts at its "<".
    std::size_t at = static_cast<std::size_t>(offset);
    if (at > 0 && text_[at - 1] == '<') --at;
    const auto line = std::upper_bound(lineStarts_.begin(), lineStarts_.end(), at) - 1;
    element.line = static_cast<std::size_t>(line - lineStarts_.begin()) + 1;
    // Columns count characters: every byte that does not continue a UTF-8 sequence.
    std::size_t column = 1;
    // A two-byte character counts once: its lead byte adds to the column, its continuation byte
    // (10xxxxxx) does not. A "<" after two spaces is in column 3.
    for (std::size_t i = *line; i < at; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
    element.column = column;
  }

 private:
  std::string text_;
  std::vector<std::size_t> lineStarts_;
};

// A null name gives an empty string.
std::string Narrow(const pugi::char_t* text) { return text == nullptr ? std::string() : std::string(text); }

// A repeated attribute name keeps the last value assigned.
PolicyElement Describe(const pugi::xml_node& node, const DocumentPlaces& places) {
  PolicyElement element;
  element.name = Narrow(node.name());
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    element.attributes[Narrow(attribute.name())] = platform::ToUtf8(policy::Text(attribute));
  }
  places.Place(node, element);
  return element;
}

// The error lines logged since `from`.
std::vector<std::string> ErrorsSince(const MemoryLogger& logger, std::size_t from) {
  std::vector<std::string> errors;
  const auto& lines = logger.Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].level == loglevel::kError) errors.push_back(lines[i].Utf8());
  }
  return errors;
}

// Builds the record as the agent's service sends it, with the document's bytes as the payload.
void FillPolicyRecord(EventData& record, const std::string& document) {
  record.Sender = u"OVX.Service";
  record.SetPayload(document.data(), static_cast<std::uint32_t>(document.size()));
}

}  // namespace

const char* KindName(PolicyKind kind) { return kind == PolicyKind::File ? "file" : "registry"; }

std::string CurrentPolicyFileName(PolicyKind kind) {
  return kind == PolicyKind::File ? "file-policy.xml" : "registry-policy.xml";
}

// The file kind covers two driver lists and the registry kind one; PolicyStatus sums its counts
// over these.
std::vector<std::string> ListsOf(PolicyKind kind) {
  if (kind == PolicyKind::File) return {"files", "directories"};
  return {"registry"};
}

// The SHA-1 digest is five 32-bit words, each printed as eight hex digits (part holds eight plus
// the terminator), giving "sha1:" followed by 40 digits.
std::string Digest(const std::string& bytes) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type words;
  sha.get_digest(words);
  std::string hex = "sha1:";
  char part[9];
  for (unsigned word : words) {
    std::snprintf(part, sizeof part, "%08x", word);
    hex += part;
  }
  return hex;
}

json ElementJson(const PolicyElement& element) {
  json shown = {{"element", element.name}};
  if (element.line > 0) {
    shown["line"] = element.line;
    shown["column"] = element.column;
  }
  shown["attributes"] = element.attributes;
  return shown;
}

std::string PlaceText(const json& element) {
  std::string text;
  if (element.contains("line")) {
    text = "line " + std::to_string(element["line"].get<std::size_t>()) + ", column " +
           std::to_string(element["column"].get<std::size_t>()) + ": ";
  }
  text += "<" + element.value("element", std::string());
  for (const auto& [name, value] : element["attributes"].items()) text += " " + name + "=\"" + value.get<std::string>() + "\"";
  text += ">";
  if (element.contains("reasons")) {
    for (const auto& reason : element["reasons"]) text += "  " + reason.get<std::string>();
  }
  return text;
}

// An empty value name stands for the whole key; a file entry shows only its name, not its flags.
std::string EntryText(const json& entry) {
  if (entry.contains("keyName")) {
    const std::string value = entry.value("valueName", std::string());
    return entry.value("keyName", std::string()) + "  " + (value.empty() ? "(whole key)" : value);
  }
  return entry.value("fileName", std::string());
}

OfflineModule::OfflineModule() {
  // Construction loads the machine's configuration, broker and logging libraries, and may say
  // so on the console. The module's own logger is made too, for what it says there, and gives
  // way to one that keeps the lines.
  platform::agent::StdoutToStderr guard;
  HardeningParts parts;
  // Constructs a CLogger under the name, then hands the module a MemoryLogger. The unique_ptr goes
  // to the caller, and logger_ keeps only a non-owning pointer that Read later relies on.
  parts.makeLogger = [this](const WString& name) {
    const CLogger agentLogger(name.c_str());
    auto memory = std::make_unique<MemoryLogger>(name.c_str());
    logger_ = memory.get();
    return memory;
  };
  // kModuleName is the module name that ParseLogLine skips, so these lines are not taken for the
  // running module's.
  module_ = std::make_unique<Hardening>(kModuleName, std::move(parts));
}

OfflineModule::~OfflineModule() = default;

// Clears the module's three lists and the logger first, so each call starts empty and one object
// can read policies of both kinds in turn.
OfflinePolicy OfflineModule::Read(PolicyKind kind, const std::string& document) {
  OfflinePolicy result;
  result.kind = kind;
  result.digest = Digest(document);
  result.bytes = document.size();
  module_->FileList.clear();
  module_->DirectoryList.clear();
  module_->RegistryList.clear();
  logger_->Clear();
  EventData record(u"OVX.Service",
                   kind == PolicyKind::File ? u"ApplyFileHardenPolicy" : u"ApplyRegistryHardenPolicy", u"");
  FillPolicyRecord(record, document);
  const DocumentPlaces places(document);
  platform::agent::StdoutToStderr guard;

  if (kind == PolicyKind::File) {
    // The walk of ParseData, one element at a time, so that each entry is known by its element.
    pugi::xml_document parsed;
    // Logs into the module's own logger, so the first error logged becomes loadError. Only a
    // Malformed result makes the policy rejected, and only Loaded yields elements.
    const policy::LoadResult loaded = policy::LoadDocument(&record, parsed, *module_->Logger, u"ParseData");
    result.accepted = loaded != policy::LoadResult::Malformed;
    if (loaded == policy::LoadResult::Malformed) {
      const auto errors = ErrorsSince(*logger_, 0);
      result.loadError = errors.empty() ? "the document is not well-formed XML" : errors.front();
    }
    if (loaded == policy::LoadResult::Loaded) {
      // Only direct children of the root element named file or directory, in document order, as
      // ParseData walks them.
      for (const pugi::xml_node& child : parsed.first_child().children()) {
        if (child.type() != pugi::node_element) continue;
        const bool file = policy::NameEquals(child.name(), u"file");
        if (!file && !policy::NameEquals(child.name(), u"directory")) continue;
        PolicyElement element = Describe(child, places);
        // The list sizes and logger line count taken before the handler mark off what this element
        // adds.
        const std::size_t files = module_->FileList.size();
        const std::size_t directories = module_->DirectoryList.size();
        const std::size_t lines = logger_->Lines().size();
        if (file) {
          module_->HandleFileElement(child);
        } else {
          // Joins the expanded path and the pattern with a backslash and removes the first doubled
          // backslash: "C:\d\" with "*.exe" becomes "C:\d\*.exe".
          if (child.attribute("path") && child.attribute("pattern")) {
            WString search = ExpandPathVariables(policy::Text(child.attribute("path")).c_str()) + u"\\" +
                             policy::Text(child.attribute("pattern"));
            if (const auto at = search.find(u"\\\\"); at != WString::npos) search.erase(at, 1);
            element.search = platform::ToUtf8(search);
          }
          module_->HandleDirectoryElement(child);
        }
        for (std::size_t i = files; i < module_->FileList.size(); ++i) {
          json target = FileEntryJson(module_->FileList[i]);
          target["list"] = "files";
          element.targets.push_back(std::move(target));
        }
        for (std::size_t i = directories; i < module_->DirectoryList.size(); ++i) {
          json target = FileEntryJson(module_->DirectoryList[i]);
          target["list"] = "directories";
          element.targets.push_back(std::move(target));
        }
        element.rejected = ErrorsSince(*logger_, lines);
        // No entries and no errors means the handler accepted the element but found nothing to
        // add.
        if (element.targets.empty() && element.rejected.empty()) {
          element.note = "the pattern matched no file (only folders, or nothing)";
        }
        result.elements.push_back(std::move(element));
      }
    }
    json files = json::array();
    for (const FileEntry& entry : module_->FileList) files.push_back(FileEntryJson(entry));
    json directories = json::array();
    for (const FileEntry& entry : module_->DirectoryList) directories.push_back(FileEntryJson(entry));
    result.lists["files"] = std::move(files);
    result.lists["directories"] = std::move(directories);
    // All error lines since the Clear above, load errors included.
    result.errorLines = ErrorsSince(*logger_, 0);
    // The requests are packed only for an accepted policy.
    if (result.accepted) {
      AddRequests(PackFileList(module_->FileList, FileListKind::Files), result.requests, result.tooLarge);
      AddRequests(PackFileList(module_->DirectoryList, FileListKind::Directories), result.requests, result.tooLarge);
    }
    return result;
  }

  // ParseRegData reads the whole record at once. Its entries are copied into a vector so the
  // matching below can walk them by index.
  result.accepted = module_->ParseRegData(&record);
  result.errorLines = ErrorsSince(*logger_, 0);
  std::vector<RegistryEntry> entries(module_->RegistryList.begin(), module_->RegistryList.end());
  json registry = json::array();
  for (const RegistryEntry& entry : entries) registry.push_back(RegistryEntryJson(entry));
  result.lists["registry"] = std::move(registry);
  if (result.accepted) AddRequests(PackRegistryList(module_->RegistryList), result.requests, result.tooLarge);

  // The entries follow the document: match each key and value element to the next entry.
  MemoryLogger scratch(kModuleName);
  pugi::xml_document parsed;
  const policy::LoadResult loaded = policy::LoadDocument(&record, parsed, scratch, u"ParseRegData");
  if (loaded == policy::LoadResult::Malformed) {
    result.accepted = false;
    const auto errors = ErrorsSince(scratch, 0);
    result.loadError = errors.empty() ? "the document is not well-formed XML" : errors.front();
  }
  // Without a loaded document there are no elements to match.
  if (loaded != policy::LoadResult::Loaded) return result;
  std::size_t next = 0;
  bool failed = false;
  // next points at the first unmatched entry, and an element takes it only when the value names
  // agree (empty for a whole key). After any nameless key or value, every later element is noted
  // as left out. A whole-key element that finds no match gets the legacy-key note; a value element
  // gets none.
  auto produce = [&](PolicyElement& element, bool wholeKey, const std::string& valueName) {
    if (failed) {
      element.note = "left out: an earlier key or value element has no name, so the module commits nothing";
      return;
    }
    if (next < entries.size() && platform::ToUtf8(entries[next].ValueName) == valueName) {
      json target = RegistryEntryJson(entries[next++]);
      target["list"] = "registry";
      element.targets.push_back(std::move(target));
    } else if (wholeKey) {
      element.note = "left out: the legacy vendor key, while an update server key exists";
    }
  };
  for (const pugi::xml_node& key : parsed.first_child().children()) {
    if (key.type() != pugi::node_element || !policy::NameEquals(key.name(), u"key")) continue;
    PolicyElement keyElement = Describe(key, places);
    const bool named = static_cast<bool>(key.attribute("name"));
    // A nameless key still has its values described, so each one carries its own rejection or
    // note.
    if (!named) {
      keyElement.rejected.push_back("ParseRegData: No name attribute.");
      failed = true;
    }
    std::vector<PolicyElement> values;
    for (const pugi::xml_node& value : key.children()) {
      if (value.type() != pugi::node_element || !policy::NameEquals(value.name(), u"value")) continue;
      PolicyElement valueElement = Describe(value, places);
      if (!value.attribute("name")) {
        valueElement.rejected.push_back("ParseRegData: No name attribute for value.");
        failed = true;
      } else {
        produce(valueElement, false, platform::ToUtf8(policy::Text(value.attribute("name"))));
      }
      values.push_back(std::move(valueElement));
    }
    // Only a named key without value children yields a whole-key entry. Key A with value v1 takes
    // entry A/v1, and an empty key B then takes entry B with an empty value name.
    if (values.empty() && named) produce(keyElement, true, std::string());
    // The key goes in before its values, keeping document order in result.elements.
    result.elements.push_back(std::move(keyElement));
    for (auto& value : values) result.elements.push_back(std::move(value));
  }
  return result;
}

}  // namespace ovxctl
