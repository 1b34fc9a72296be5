// A policy read offline by the module's own code on this machine: what the module would commit
// from it now, and which element of the document produced each target or was rejected, with its
// place in the document. check-policy, explain, verify and status all read policies this way.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ovxctl.h"

class Hardening;
class MemoryLogger;

namespace ovxctl {

// One element of the policy that the module looks at (file, directory, key, value).
struct PolicyElement {
  std::string name;            // as written
  std::size_t line = 0;        // 1-based place of the element's "<"; 0 when unknown
  std::size_t column = 0;      // in characters
  json attributes = json::object();  // as written
  std::string search;          // a directory pattern's search text, as the module searched
  json targets = json::array();      // {"list", and the entry's fields} for each entry it produced
  std::vector<std::string> rejected;  // the error lines the module logged for it
  std::string note;            // why it produced nothing, when it logged nothing
};

struct OfflinePolicy {
  PolicyKind kind = PolicyKind::File;
  std::string digest;          // "sha1:<hex>" of the document's bytes
  std::size_t bytes = 0;
  bool accepted = false;       // the module would commit it
  std::string loadError;       // why the document does not load, when it does not
  std::vector<std::string> errorLines;  // every error line the module logged, in order
  // The lists the module would commit, in its order ("files", "directories" or "registry"),
  // each an array of entries as `driver show` prints them.
  json lists = json::object();
  json requests = json::array();  // the list requests a commit would send
  json tooLarge = json::array();  // names too large for one request, which the commit leaves out
  std::vector<PolicyElement> elements;
};

// Makes the module object once per process, with a logger that keeps its lines; its broker,
// logging and configuration are the machine's.
class OfflineModule {
 public:
  OfflineModule();
  ~OfflineModule();
  OfflineModule(const OfflineModule&) = delete;
  OfflineModule& operator=(const OfflineModule&) = delete;

  OfflinePolicy Read(PolicyKind kind, const std::string& document);

 private:
  std::unique_ptr<Hardening> module_;
  MemoryLogger* logger_ = nullptr;  // owned by the module
};

const char* KindName(PolicyKind kind);
// The name of the machine's current policy file for a kind: the one the host hands out.
std::string CurrentPolicyFileName(PolicyKind kind);
std::string Digest(const std::string& bytes);

// The lists a kind commits, in the order the module commits them.
std::vector<std::string> ListsOf(PolicyKind kind);

// An element's place and attributes as JSON: {"element", "line", "column", "attributes"}.
json ElementJson(const PolicyElement& element);
// "line 3, column 3: <file filename="..."/>" and the reasons, when the JSON has them.
std::string PlaceText(const json& element);

// What check-policy adds to the lists: the rejected elements with their places, the count per
// list a commit would send, and warnings for a policy that is rejected or empties a list.
json RejectedElements(const OfflinePolicy& policy);
json CommitSummary(const OfflinePolicy& policy);
json PolicyWarnings(const OfflinePolicy& policy);

// One line of text for an entry: the file name, or "key  value" ("(whole key)").
std::string EntryText(const json& entry);

}  // namespace ovxctl
