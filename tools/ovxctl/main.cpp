// ovxctl: the control tool for the hardening module on an emulated machine. Publishes records
// through the host's broker, shows what the driver stand-in holds and what it was sent, checks
// a policy offline with the module's own parsers, and shows the module's log.
// See docs/control-tool.md.
#include <cstddef>
#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "module_status.h"
#include "ovxctl.h"

namespace {

using namespace ovxctl;

// Every command binds to the same CommonOptions, so --machine or --json given before or after the
// subcommand name fill the same fields. Passing false leaves out --json.
void AddCommon(CLI::App* command, CommonOptions& common, bool json = true) {
  command->add_option("--machine", common.machine, "Machine folder (default: $OVX_MACHINE)")->type_name("DIR");
  if (json) command->add_flag("--json", common.json, "Print the result as JSON");
}

// A shorthand for publishing one "OVX.Service" event, as the agent's service sends it.
CLI::App* AddShorthand(CLI::App& app, const std::string& name, const std::string& description, CommonOptions& common,
                       PublishOptions& publish, const std::string& type, std::string* payloadFile) {
  // The callback runs after this subcommand is parsed and fills the shared PublishOptions, leaving
  // subject and code at their defaults. type is captured by value because the parameter is gone by
  // the time the callback runs.
  CLI::App* command = app.add_subcommand(name, description);
  AddCommon(command, common);
  // A null payloadFile makes a shorthand that sends no payload, as update and terminate do.
  if (payloadFile != nullptr) {
    command->add_option("FILE", *payloadFile, "The policy document, sent as the record's payload")
        ->required()
        ->check(CLI::ExistingFile);
  }
  // publish is captured by reference; it lives in main until the commands are dispatched.
  command->callback([&publish, type] {
    publish.source = "OVX.Service";
    publish.type = type;
    publish.sender = "OVX.Service";
  });
  return command;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ovxctl: control tool for the hardening module on an emulated machine"};
  // Exactly one top-level subcommand must be given, so at most one of the parsed() checks below
  // can succeed at that level.
  app.require_subcommand(1);
  CommonOptions common;
  AddCommon(&app, common);

  PublishOptions publish;
  CLI::App* publishCommand = app.add_subcommand("publish", "Publish any record through the machine's broker");
  AddCommon(publishCommand, common);
  publishCommand->add_option("--source", publish.source, "The record's Source (\"OVX.Service\")")->required();
  publishCommand->add_option("--type", publish.type, "The record's Type (\"UpdatePolicy\")")->required();
  publishCommand->add_option("--subject", publish.subject, "The record's Subject");
  publishCommand->add_option("--sender", publish.sender, "The record's Sender (default: the source)");
  publishCommand->add_option("--payload", publish.payloadFile, "File whose bytes are the record's payload")
      ->check(CLI::ExistingFile)
      ->type_name("FILE");
  publishCommand->add_option("--code", publish.code, "The record's CodeA (default 2)")->type_name("N");

  // Every command that ends in Publish; the dispatch below checks them before any other command.
  std::vector<CLI::App*> publishers{publishCommand};
  bool force = false;
  CLI::App* applyFile = AddShorthand(app, "apply-file-policy", "Publish OVX.Service.ApplyFileHardenPolicy with FILE",
                                     common, publish, "ApplyFileHardenPolicy", &publish.payloadFile);
  CLI::App* applyRegistry = AddShorthand(app, "apply-registry-policy",
                                         "Publish OVX.Service.ApplyRegistryHardenPolicy with FILE", common, publish,
                                         "ApplyRegistryHardenPolicy", &publish.payloadFile);
  // Both apply commands bind the same force flag, so the offline check can be skipped the same way
  // for either.
  for (CLI::App* apply : {applyFile, applyRegistry}) {
    apply->add_flag("--force", force, "Send a policy the module would reject, or one that protects nothing");
    publishers.push_back(apply);
  }
  publishers.push_back(AddShorthand(app, "update", "Publish OVX.Service.UpdatePolicy: the module asks for its policies",
                                    common, publish, "UpdatePolicy", nullptr));
  publishers.push_back(AddShorthand(app, "terminate", "Publish OVX.Service.TerminateThread: the module stops",
                                    common, publish, "TerminateThread", nullptr));

  CLI::App* status = app.add_subcommand("status", "Is the broker reachable, is the driver served, where is the machine");
  AddCommon(status, common);
  // The default comes from kDefaultStallAfter, 60 seconds; PositiveNumber rejects zero and
  // negative values.
  int stallSeconds = static_cast<int>(kDefaultStallAfter.count());
  status->add_option("--stall-after", stallSeconds,
                     "Call the module not responding when records wait and it wrote nothing for this long (default 60)")
      ->check(CLI::PositiveNumber)
      ->type_name("SECONDS");

  CLI::App* driver = app.add_subcommand("driver", "What the driver stand-in holds and what it was sent");
  // driver alone does nothing, so show or journal must follow it.
  driver->require_subcommand(1);
  CLI::App* show = driver->add_subcommand("show", "The committed files, directories and registry targets");
  AddCommon(show, common);
  // Stays 0 when --last is absent, because PositiveNumber refuses 0 on the command line.
  std::size_t last = 0;
  CLI::App* journal = driver->add_subcommand("journal", "The requests the driver received, decoded");
  AddCommon(journal, common);
  journal->add_option("--last", last, "Only the last N requests")->check(CLI::PositiveNumber)->type_name("N");

  bool filePolicy = false;
  bool registryPolicy = false;
  std::string policyFile;
  CLI::App* check = app.add_subcommand(
      "check-policy", "Parse a policy with the module's own code on this machine, without the driver");
  AddCommon(check, common);
  // require_option(1) makes exactly one of --file and --registry required, so a false filePolicy
  // at dispatch means a registry policy.
  CLI::Option_group* kind = check->add_option_group("kind", "The policy's kind");
  kind->add_flag("--file", filePolicy, "A file and directory policy");
  kind->add_flag("--registry", registryPolicy, "A registry policy");
  kind->require_option(1);
  check->add_option("FILE", policyFile, "The policy document")->required()->check(CLI::ExistingFile);

  CLI::App* verify = app.add_subcommand(
      "verify", "Does the driver hold what the current policies would commit now? Exit 1 with the difference");
  AddCommon(verify, common);

  std::string explainTarget;
  CLI::App* explain = app.add_subcommand(
      "explain", "Why a file, directory or registry key is protected, or why not, and since which commit");
  AddCommon(explain, common);
  explain->add_option("TARGET", explainTarget, "C:\\Windows\\notepad.exe, %QVXTAgentPath%\\bin, HKLM\\SOFTWARE\\Quorvex")
      ->required();

  CLI::App* log = app.add_subcommand("log", "The module's log on this machine");
  AddCommon(log, common);
  std::size_t logLast = 0;
  log->add_option("--last", logLast, "Only the last N lines")->check(CLI::PositiveNumber)->type_name("N");

  // Parsing also runs the shorthands' callbacks, so publish is complete before the dispatch loop
  // reads it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help) == 0 ? kExitOk : kExitUsage;
  } catch (const CLI::ParseError& error) {
    // Every error of the tool reads "ovxctl: <message>", the command line's too.
    Complain(std::string(error.what()) + " (see ovxctl --help)");
    return kExitUsage;
  }

  // Returns on the first parsed publisher; only one can be parsed, since one subcommand is
  // required.
  for (CLI::App* command : publishers) {
    if (!command->parsed()) continue;
    // A policy is checked offline before it is sent, as check-policy checks it.
    if (!force && (command == applyFile || command == applyRegistry)) {
      const int refused =
          RefuseDoubtfulPolicy(common, command == applyFile ? PolicyKind::File : PolicyKind::Registry, publish.payloadFile);
      if (refused != kExitOk) return refused;
    }
    return Publish(common, publish);
  }
  if (status->parsed()) return Status(common, std::chrono::seconds(stallSeconds));
  if (show->parsed()) return DriverShow(common);
  if (journal->parsed()) return DriverJournal(common, last);
  if (check->parsed()) return CheckPolicy(common, filePolicy ? PolicyKind::File : PolicyKind::Registry, policyFile);
  if (log->parsed()) return Log(common, logLast);
  if (verify->parsed()) return Verify(common);
  if (explain->parsed()) return Explain(common, explainTarget);
  // Reached only when none of the handled commands was parsed.
  return kExitUsage;
}
